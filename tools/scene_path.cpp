// The engine path of a scene's path line.
#include <vxtool/scene.h>

namespace vx::tool {

eng::Path MakePath(const PathStmt& s) {
  eng::Path p;
  for (const PathStep& st : s.steps) {
    switch (st.kind) {
      case PathStep::kMove: p.MoveTo(st.points[0]); break;
      case PathStep::kLine: p.PolylineTo(st.points); break;
      case PathStep::kBezier:
        // Points are used in threes; with 7 points i takes 0 and 3, and the seventh is left out.
        for (size_t i = 0; i + 2 < st.points.size(); i += 3)
          p.BezierTo(st.points[i], st.points[i + 1], st.points[i + 2]);
        break;
      case PathStep::kClose: p.CloseFigure(); break;
      case PathStep::kEllipse:
        // Two points are needed here: they give the left, top, right and bottom of the rectangle.
        p.AddEllipse({st.points[0].x, st.points[0].y, st.points[1].x, st.points[1].y});
        break;
    }
  }
  return p;
}

}  // namespace vx::tool
