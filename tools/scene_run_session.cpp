// Scene statements for the session: settings, clients connecting and going,
// the client's own messages, waits and checks.
#include "scene_run.h"

#include <cstdlib>

namespace vx::tool {

bool SceneRun::Do(const SettingStmt& s, std::string*) {
  DWORD v = s.value;
  if (options_.noToss && s.key == kVexl16Key && s.name == "QVAVexlaneFlags") v &= ~1u;
  replay_.platform().SetDword(s.key, s.name, v);
  return true;
}

bool SceneRun::Do(const ConnectStmt& s, std::string* error) {
  if (live_) return true;
  replay_.Drain();
  SampleCounters();
  const int client = replay_.Connect(s.prefs, StoreFor(s));
  if (s.expectRefused) {
    if (client >= 0) {
      *error = "the driver accepted client '" + s.client + "', expected it to refuse";
      return false;
    }
    return true;
  }
  if (client < 0) {
    *error = "the driver refused client '" + s.client + "'";
    return false;
  }
  FollowClient(s, client);
  if (!EnableDevice(error)) return false;
  if (options_.afterConnect) options_.afterConnect(replay_.platform());
  SampleCounters();
  AfterScreenChange();
  MarkCommands();
  return true;
}

// The statistics and outputs follow the first client by name, through every
// connection it makes.
void SceneRun::FollowClient(const ConnectStmt& s, int client) {
  clients_[s.client] = client;
  if (followed_.empty()) followed_ = s.client;
  if (s.client == followed_) {
    firstClient_ = client;
    followedConnections_.push_back(client);
  }
}

// A client that asks for the persistent cache keeps a store, the same one
// across its reconnections.
std::shared_ptr<vx::client::DimStore> SceneRun::StoreFor(const ConnectStmt& s) {
  if (!(s.prefs.preference.graphicsCaps & vx::client::caps::kDimCache)) return nullptr;
  auto& store = stores_[s.client];
  if (!store) {
    if (options_.storeDir.empty() && tempStores_.empty()) {
      // A fresh folder of the user's alone (0700), under a name no one can guess.
      std::string name = (std::filesystem::temp_directory_path() / "vexlane-stores-XXXXXX").string();
      if (::mkdtemp(name.data()) == nullptr) return nullptr;
      tempStores_ = name;
    }
    const std::filesystem::path base =
        options_.storeDir.empty() ? tempStores_ : std::filesystem::path(options_.storeDir);
    store = std::make_shared<vx::client::DimStore>(base / s.client, s.prefs.dimCacheSize);
    if (!store->Open()) store.reset();
  }
  return store;
}

bool SceneRun::Do(const DisconnectStmt& s, std::string* error) {
  if (live_) return true;
  replay_.Drain();
  SampleCounters();
  if (!replay_.Disconnect(clients_.at(s.client))) {
    *error = "client '" + s.client + "' could not be disconnected";
    return false;
  }
  SampleCounters();
  AfterScreenChange();
  return true;
}

bool SceneRun::Do(const ClientDataStmt& s, std::string* error) {
  replay_.Drain();
  const ULONG r = replay_.ClientData(s.bytes);
  if (s.expect && r != *s.expect) {
    *error = "DrvClientData returned " + std::to_string(r) + ", expected " + std::to_string(*s.expect);
    return false;
  }
  return true;
}

bool SceneRun::Do(const InvalidateStmt& s, std::string*) {
  replay_.Drain();
  replay_.InvalidateRect(s.rect);
  return true;
}

bool SceneRun::Do(const ResolutionStmt& s, std::string* error) {
  const SIZEL res = replay_.session().Resolution();
  const ULONG h = static_cast<ULONG>(res.cx), v = static_cast<ULONG>(res.cy);
  if (s.expect && (h != s.expect->hRes || v != s.expect->vRes)) {
    *error = "DrvResolution gave " + std::to_string(h) + "x" + std::to_string(v) + ", expected " +
             std::to_string(s.expect->hRes) + "x" + std::to_string(s.expect->vRes);
    return false;
  }
  return true;
}

// The user pauses: with a link the generator goes on sending meanwhile;
// a live run waits as options.wait says.
bool SceneRun::Do(const WaitStmt& s, std::string*) {
  sceneMs_ += s.ms;
  if (options_.wait) {
    options_.wait(s.ms);
  } else {
    replay_.Wait(s.ms);
  }
  return true;
}

bool SceneRun::Do(const CheckStmt&, std::string* error) {
  std::string report;
  if (firstClient_ >= 0 && !replay_.Compare(&report)) {
    *error = "check: mismatch\n" + report + CommandsOfCall();
    return false;
  }
  return true;
}

// The engine's enable sequence after the first connection, and the device
// palette the scene's colours are matched to.
bool SceneRun::EnableDevice(std::string* error) {
  if (replay_.device().enabled() && deviceReady_) return true;
  if (!replay_.device().enabled() && !replay_.Enable()) {
    *error = "the engine could not enable the device";
    return false;
  }
  const SURFOBJ* pso = replay_.surface();
  deviceFormat_ = pso->iBitmapFormat;
  deviceColors_ = eng::PaletteColors(replay_.device().devInfo().hpalDefault);
  if (deviceColors_.empty()) deviceColors_.assign(eng::kStandard16.begin(), eng::kStandard16.end());
  devicePalette_ = eng::Palette::Indexed(deviceColors_);
  deviceReady_ = true;
  return true;
}

}  // namespace vx::tool
