// The folder include graph of the source tree, derived from the #include
// lines: a folder F that holds F/include/P/ owns the prefix P, and a file in
// folder A that includes <P/...> makes the edge A -> F. Dependencies must
// point one way, the hosts must reach the driver through its session header
// alone, and the reference client must stand on the engine and platform.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Folders that run a driver instance and so may use its host interface.
const std::set<std::string> kHosts = {"net", "replay", "tools", "x11", "web"};
// The one driver header a host may include.
const std::string kHostHeader = "vxdrv/session.h";
// The shared base: folders the client may include besides its own, and the
// part of the driver's world a host may use freely.
const std::set<std::string> kClientBase = {"engine", "platform", "wire"};

struct Include {
  std::string file;  // relative to the source root
  int line;
  std::string path;  // as written between the brackets or quotes
  bool quoted;
};

struct Tree {
  std::map<std::string, std::string> owner;                // prefix -> folder
  std::map<std::string, std::vector<Include>> includes;    // folder -> its files' includes
  std::map<std::string, std::set<std::string>> edges;      // folder -> folders it includes

  std::string FolderOf(const Include& inc) const {
    if (inc.quoted) return {};
    const auto slash = inc.path.find('/');
    if (slash == std::string::npos) return {};
    const auto it = owner.find(inc.path.substr(0, slash));
    return it == owner.end() ? std::string{} : it->second;
  }
};

bool IsSource(const fs::path& p) {
  static const std::set<std::string> kExt = {".h", ".hpp", ".cpp", ".cc", ".c", ".inc"};
  return kExt.count(p.extension().string()) != 0;
}

bool Skipped(const std::string& top) {
  return top.empty() || top[0] == '.' || top == "build" || top == "out" || top == "docs" ||
         top == "scenes" || top == "cmake";
}

Tree Scan(const fs::path& root) {
  Tree t;
  std::vector<std::string> folders;
  for (const auto& e : fs::directory_iterator(root)) {
    const std::string name = e.path().filename().string();
    if (!e.is_directory() || Skipped(name)) continue;
    folders.push_back(name);
    if (fs::is_directory(e.path() / "include"))
      for (const auto& p : fs::directory_iterator(e.path() / "include"))
        if (p.is_directory()) t.owner[p.path().filename().string()] = name;
  }
  const std::regex line(R"(^\s*#\s*include\s*([<"])([^>"]+)[>"])");
  for (const std::string& folder : folders) {
    for (const auto& e : fs::recursive_directory_iterator(root / folder)) {
      if (!e.is_regular_file() || !IsSource(e.path())) continue;
      std::ifstream in(e.path());
      std::string text;
      for (int n = 1; std::getline(in, text); ++n) {
        std::smatch m;
        if (!std::regex_search(text, m, line)) continue;
        Include inc{fs::relative(e.path(), root).string(), n, m[2].str(), m[1].str() == "\""};
        const std::string to = t.FolderOf(inc);
        if (!to.empty() && to != folder) t.edges[folder].insert(to);
        t.includes[folder].push_back(std::move(inc));
      }
    }
  }
  return t;
}

const Tree& SourceTree() {
  static const Tree t = Scan(VX_SOURCE_DIR);
  return t;
}

std::string Where(const Include& inc) {
  return inc.file + ":" + std::to_string(inc.line) + ": #include " + (inc.quoted ? "\"" : "<") +
         inc.path + (inc.quoted ? "\"" : ">");
}

// Folders reachable from `from`, itself included.
std::set<std::string> Reach(const Tree& t, const std::string& from) {
  std::set<std::string> seen{from};
  std::vector<std::string> todo{from};
  while (!todo.empty()) {
    const std::string f = todo.back();
    todo.pop_back();
    const auto it = t.edges.find(f);
    if (it == t.edges.end()) continue;
    for (const std::string& to : it->second)
      if (seen.insert(to).second) todo.push_back(to);
  }
  return seen;
}

// The file lines that make the edge from -> to.
std::string Evidence(const Tree& t, const std::string& from, const std::string& to) {
  std::string out;
  for (const Include& inc : t.includes.at(from))
    if (t.FolderOf(inc) == to) {
      out += "  " + Where(inc) + "\n";
      break;
    }
  return out;
}

TEST(IncludeGraph, TheScanSeesTheLayers) {
  const Tree& t = SourceTree();
  // A scan that found nothing would pass everything below.
  for (const char* prefix : {"platform", "engine", "vxinst", "vxdrv", "vxclient", "vxreplay"})
    EXPECT_TRUE(t.owner.count(prefix)) << prefix;
  ASSERT_TRUE(t.edges.count("driver"));
  EXPECT_TRUE(t.edges.at("driver").count("instance"));
}

// Groups of folders that reach each other (the strongly connected parts of
// the graph with more than one folder), each sorted.
std::vector<std::set<std::string>> Cycles(const Tree& t) {
  std::vector<std::set<std::string>> out;
  std::set<std::string> done;
  for (const auto& [from, tos] : t.edges) {
    if (done.count(from)) continue;
    std::set<std::string> group;
    for (const std::string& f : Reach(t, from))
      if (Reach(t, f).count(from)) group.insert(f);
    done.insert(group.begin(), group.end());
    if (group.size() > 1) out.push_back(std::move(group));
  }
  return out;
}

// No two folders include each other, and no longer chain of includes leads
// back to where it started.
TEST(IncludeGraph, DependenciesPointOneWay) {
  const Tree& t = SourceTree();
  for (const auto& [from, tos] : t.edges)
    for (const std::string& to : tos)
      if (from < to && t.edges.count(to) && t.edges.at(to).count(from))
        ADD_FAILURE() << from << " and " << to << " include each other:\n"
                      << Evidence(t, from, to) << Evidence(t, to, from);
  for (const std::set<std::string>& group : Cycles(t)) {
    std::string names, lines;
    for (const std::string& f : group) {
      names += " " + f;
      for (const std::string& to : t.edges.at(f))
        if (group.count(to)) lines += Evidence(t, f, to);
    }
    ADD_FAILURE() << "folders that reach each other through their includes:" << names << "\n"
                  << lines;
  }
}

// What a host may see of the driver is the session header: the instance
// layer, the driver's other headers and every subsystem below it are the
// driver's own: every folder the driver reaches but the shared base (engine,
// platform, wire constants). Private headers a host could reach only by a
// relative path count too.
TEST(IncludeGraph, HostsReachTheDriverThroughTheSessionAlone) {
  const Tree& t = SourceTree();
  std::set<std::string> own = Reach(t, "driver");
  for (const std::string& base : kClientBase)
    for (const std::string& shared : Reach(t, base)) own.erase(shared);
  ASSERT_TRUE(own.count("instance"));
  for (const auto& [folder, incs] : t.includes) {
    if (!kHosts.count(folder)) continue;
    for (const Include& inc : incs) {
      if (inc.quoted) {
        const fs::path target = (fs::path(inc.file).parent_path() / inc.path).lexically_normal();
        const std::string top = target.begin()->string();
        EXPECT_EQ(top, folder) << "a host reaches into another folder:\n  " << Where(inc);
        continue;
      }
      const std::string to = t.FolderOf(inc);
      if (own.count(to) && inc.path != kHostHeader)
        ADD_FAILURE() << "a host includes a header of the driver's own (use " << kHostHeader
                      << "):\n  " << Where(inc);
    }
  }
}

TEST(IncludeGraph, TheClientStandsOnTheEngineAndThePlatform) {
  const Tree& t = SourceTree();
  ASSERT_TRUE(t.edges.count("client"));
  for (const Include& inc : t.includes.at("client")) {
    const std::string to = t.FolderOf(inc);
    if (!to.empty() && to != "client" && !kClientBase.count(to))
      ADD_FAILURE() << "the client includes " << to << ":\n  " << Where(inc);
  }
}

}  // namespace
