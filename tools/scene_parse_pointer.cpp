// Scene lines for the pointer and for saved screen areas.
#include "scene_parser.h"

namespace vx::tool::sceneparse {

// No device is needed, so a shape can be declared ahead of the first connect line. Declare comes
// last, after the pictures and the hot spot have passed, so a line that fails leaves no name
// behind.
Op Parser::Pointer(Args& a) {
  a.Positional(2, 3, "pointer NAME MASK.png [COLOR.png] hot=X,Y");
  PointerStmt s;
  s.name = a.at(0);
  s.mask = Png(a.at(1), 32, 64);
  if (a.count() == 3) s.colour = Png(a.at(2), 32, 32);
  s.hot = Point(a.Require("hot", "hot=X,Y: the hot spot"));
  // The hot spot is a pixel of the 32x32 shape: 31,31 is the last one accepted and 32,0 fails.
  if (s.hot.x < 0 || s.hot.y < 0 || s.hot.x > 31 || s.hot.y > 31) Fail("expected a hot spot within 0..31");
  a.Done("hot");
  Declare(s.name, Kind::kPointer);
  return s;
}

Op Parser::SetPointer(Args& a) {
  // A second word other than animate (in any case) goes to the one-word check below and gets the
  // usage text.
  if (a.count() == 2 && Lower(a.at(1)) == "animate") {
    a.Positional(2, 2, "setpointer NAME at=X,Y [animate]");
  } else {
    a.Positional(1, 1, "setpointer NAME at=X,Y [animate]");
  }
  NeedDevice();
  PointerStmt s;
  s.kind = PointerStmt::kSet;
  s.name = Use(a.at(0), Kind::kPointer);
  s.animate = a.count() == 2;
  s.at = Point(a.Require("at", "at=X,Y: the pointer's position"));
  a.Done("at");
  return s;
}

Op Parser::MovePointer(Args& a) {
  a.Positional(1, 1, "movepointer X,Y");
  a.Done("");
  NeedDevice();
  PointerStmt s;
  s.kind = PointerStmt::kMove;
  s.at = Point(a.at(0));
  return s;
}

Op Parser::HidePointer(Args& a) {
  a.Positional(0, 0, "nothing after 'hidepointer'");
  a.Done("");
  NeedDevice();
  PointerStmt s;
  s.kind = PointerStmt::kHide;
  return s;
}

// Works without a device, so the thread can be switched before the first connect line.
Op Parser::PointerThread(Args& a) {
  a.Positional(1, 1, "pointerthread on|off");
  a.Done("");
  const std::string v = Lower(a.at(0));
  if (v != "on" && v != "off") Fail("expected on or off, not '" + a.at(0) + "'");
  PointerStmt s;
  s.kind = PointerStmt::kThread;
  s.on = v == "on";
  return s;
}

Op Parser::SaveScreen(Args& a) {
  a.Positional(2, 2, "savescreen NAME RECT");
  a.Done("");
  // Must come before InScreen, since screen_ has the session's size only after a connect line was
  // accepted.
  NeedDevice();
  SaveScreenStmt s;
  s.name = a.at(0);
  s.rect = Rect(a.at(1));
  InScreen(s.rect, "the saved area");
  Declare(s.name, Kind::kSaved);
  return s;
}

// restorescreen NAME [at=X,Y] and freescreen NAME: both give the area back.
Op Parser::SavedArea(Args& a, const std::string& kind) {
  // The name leaves names_ while the line is parsed, so a second restorescreen or freescreen of it
  // fails until another savescreen declares it.
  a.Positional(1, 1, kind + " NAME" + (kind == "restorescreen" ? " [at=X,Y]" : ""));
  NeedDevice();
  SaveScreenStmt s;
  s.kind = kind == "freescreen" ? SaveScreenStmt::kFree : SaveScreenStmt::kRestore;
  s.name = Use(a.at(0), Kind::kSaved);
  if (auto at = a.Take("at"); at && s.kind == SaveScreenStmt::kRestore) s.at = Point(*at);
  a.Done(s.kind == SaveScreenStmt::kRestore ? "at" : "");
  // The name may be saved again once its area is given back.
  names_.erase(s.name);
  return s;
}

}  // namespace vx::tool::sceneparse
