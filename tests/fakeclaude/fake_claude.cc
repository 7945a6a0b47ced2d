// fake-claude: plays the Claude Code program for tests of the co-worker's agent sessions.
//
// It reads its script from the file named by FAKE_CLAUDE_SCRIPT, or else from "fake-claude.script"
// in its working folder, and appends what it sees as JSON lines to the file named by
// FAKE_CLAUDE_RECORD, or else "fake-claude.record" in its working folder:
//   {"event":"start","args":[...],"dir":...,"pid":N,"pgid":N,"env":[...],
//    "mcp_config":<file text>,"mcp_config_mode":N,"mcp_dir_mode":N}
//   {"event":"input","line":<input line>}
//   {"event":"grandchild","pid":N}
//   {"event":"call","tool":...,"result":<text>,"is_error":bool}   (or "error":<text>)
//   {"event":"tools","names":[...]}                                 (or "error":<text>)
// Script lines (blank lines and lines starting with # are skipped; $SID stands for the session
// id from --resume or --session-id, $INPUT for the content of the last input line):
//   read                 read one input line; at end of input exit 0 (see ignore-eof)
//   emit <text>          write the text as one output line
//   partial <text>       write the text without a line feed
//   result <text>        a "result" line of subtype success with the text
//   tool <name> <json>   an "assistant" line with one tool use
//   long <bytes>         one output line of that many 'x'
//   stderr <text>        write the text and a line feed to standard error
//   sleep <ms>
//   exit <code>
//   ignore-eof           from now on end of input does not end the program
//   grandchild           start a child of our own that sleeps until killed
//   call <tool> <json>   call the tool on the configured MCP server through our MCP client
//   permission <tool> <json>  ask the permission-prompt tool whether the tool may run
//   if-arg <arg>         run the next line only when the argument list holds <arg>
//   unless-arg <arg>     run the next line only when it does not
// A call's record also lists the MIME types of the images in its result, as "images".
//   tools                list the tools of the configured MCP server
// When the script ends, it reads input lines until end of input and then exits 0.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/http/http.h"
#include "mcp/client.h"

extern char** environ;

namespace {

using nlohmann::json;

std::string record_path;
std::string session_id;
std::string last_input;
std::string mcp_config_path;
std::string permission_tool;
bool ignore_eof = false;

void Record(const json& event) {
  std::ofstream out(record_path, std::ios::app);
  out << event.dump() << "\n";
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Expand(std::string s) {
  auto replace = [&](const std::string& from, const std::string& to) {
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
      s.replace(at, from.size(), to);
    }
  };
  std::string input = json(last_input).dump();
  replace("$SID", session_id);
  replace("$INPUT", input.substr(1, input.size() - 2));
  return s;
}

void Out(const std::string& line) { std::cout << line << "\n" << std::flush; }

[[noreturn]] void SleepForever() {
  for (;;) ::pause();
}

bool ReadInput() {
  std::string line;
  if (!std::getline(std::cin, line)) {
    if (ignore_eof) SleepForever();
    std::exit(0);
  }
  Record({{"event", "input"}, {"line", line}});
  json v = json::parse(line, nullptr, false);
  last_input.clear();
  if (v.is_object() && v.contains("message") && v["message"].is_object() &&
      v["message"].contains("content") && v["message"]["content"].is_string()) {
    last_input = v["message"]["content"].get<std::string>();
  }
  return true;
}

// Connects our MCP client to the server named in the MCP configuration. On failure the error
// is recorded in `event` (which is then written) and null is returned.
std::unique_ptr<vostrel::mcp::Client> ConnectToServer(const vostrel::Context& ctx, json& event) {
  json cfg = json::parse(ReadFile(mcp_config_path), nullptr, false);
  json server = cfg.is_object() ? cfg["mcpServers"]["vostrel"] : json();
  std::string url = server.value("url", "");
  std::string auth = server["headers"].value("Authorization", "");
  auto client = vostrel::mcp::Client::New(
      {.url = url,
       .headers = [auth](const vostrel::Context&,
                         vostrel::http::HeaderList& h) -> vostrel::Result<> {
         h.emplace_back("Authorization", auth);
         return vostrel::Ok();
       }});
  if (auto c = client->Connect(ctx); !c) {
    event["error"] = c.error().Text();
    Record(event);
    return nullptr;
  }
  return client;
}

void Call(const std::string& tool, const std::string& args) {
  auto ctx = vostrel::Context::Background();
  json event = {{"event", "call"}, {"tool", tool}};
  auto client = ConnectToServer(ctx, event);
  if (!client) return;
  auto r = client->CallTool(ctx, tool, args);
  if (!r) {
    event["error"] = r.error().Text();
  } else {
    event["result"] = r->JoinedText();
    event["is_error"] = r->is_error;
    json images = json::array();
    for (const auto& c : r->content) {
      if (c.type == "image") images.push_back(c.mime_type);
    }
    event["images"] = images;
  }
  Record(event);
  client->Close(ctx);
}

void ListTools() {
  auto ctx = vostrel::Context::Background();
  json event = {{"event", "tools"}};
  auto client = ConnectToServer(ctx, event);
  if (!client) return;
  if (auto tools = client->ListTools(ctx); !tools) {
    event["error"] = tools.error().Text();
  } else {
    json names = json::array();
    for (const auto& t : *tools) names.push_back(t.name);
    event["names"] = names;
  }
  Record(event);
  client->Close(ctx);
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = std::filesystem::current_path().string();
  const char* script_env = std::getenv("FAKE_CLAUDE_SCRIPT");
  const char* record_env = std::getenv("FAKE_CLAUDE_RECORD");
  std::string script_path = script_env ? script_env : dir + "/fake-claude.script";
  record_path = record_env ? record_env : dir + "/fake-claude.record";

  std::vector<std::string> args(argv + 1, argv + argc);
  std::string resume, sid;
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--resume") resume = args[i + 1];
    if (args[i] == "--session-id") sid = args[i + 1];
    if (args[i] == "--mcp-config") mcp_config_path = args[i + 1];
    if (args[i] == "--permission-prompt-tool") permission_tool = args[i + 1];
  }
  session_id = !resume.empty() ? resume : sid;

  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  json start = {{"event", "start"},  {"args", args},        {"dir", dir},
                {"pid", ::getpid()}, {"pgid", ::getpgrp()}, {"env", env}};
  if (!mcp_config_path.empty()) {
    start["mcp_config"] = ReadFile(mcp_config_path);
    struct stat st {};
    if (::stat(mcp_config_path.c_str(), &st) == 0) start["mcp_config_mode"] = st.st_mode & 07777;
    std::string parent = std::filesystem::path(mcp_config_path).parent_path().string();
    if (::stat(parent.c_str(), &st) == 0) start["mcp_dir_mode"] = st.st_mode & 07777;
  }
  Record(start);

  std::ifstream script(script_path);
  std::string line;
  bool skip = false;  // the previous line was a guard that did not hold
  while (std::getline(script, line)) {
    if (line.empty() || line[0] == '#') continue;
    if (skip) {
      skip = false;
      continue;
    }
    std::string cmd = line.substr(0, line.find(' '));
    std::string rest = line.size() > cmd.size() ? line.substr(cmd.size() + 1) : "";
    if (cmd == "if-arg" || cmd == "unless-arg") {
      const bool has = std::find(args.begin(), args.end(), rest) != args.end();
      skip = (cmd == "if-arg") != has;
    } else if (cmd == "read") {
      ReadInput();
    } else if (cmd == "emit") {
      Out(Expand(rest));
    } else if (cmd == "partial") {
      std::cout << Expand(rest) << std::flush;
    } else if (cmd == "result") {
      Out(json({{"type", "result"},
                {"subtype", "success"},
                {"is_error", false},
                {"session_id", session_id},
                {"result", Expand(rest)}})
              .dump());
    } else if (cmd == "tool") {
      std::string name = rest.substr(0, rest.find(' '));
      std::string input = rest.size() > name.size() ? rest.substr(name.size() + 1) : "{}";
      json block = {{"type", "tool_use"},
                    {"id", "t1"},
                    {"name", name},
                    {"input", json::parse(input, nullptr, false)}};
      Out(json({{"type", "assistant"},
                {"session_id", session_id},
                {"message", {{"role", "assistant"}, {"content", json::array({block})}}}})
              .dump());
    } else if (cmd == "long") {
      std::string big(std::stoull(rest), 'x');
      Out(big);
    } else if (cmd == "stderr") {
      std::cerr << rest << "\n" << std::flush;
    } else if (cmd == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(rest)));
    } else if (cmd == "exit") {
      std::exit(std::stoi(rest));
    } else if (cmd == "ignore-eof") {
      ignore_eof = true;
      ::signal(SIGTERM, SIG_IGN);
    } else if (cmd == "grandchild") {
      pid_t pid = ::fork();
      if (pid == 0) SleepForever();
      Record({{"event", "grandchild"}, {"pid", pid}});
    } else if (cmd == "call") {
      std::string name = rest.substr(0, rest.find(' '));
      std::string input = rest.size() > name.size() ? rest.substr(name.size() + 1) : "{}";
      Call(name, input);
    } else if (cmd == "tools") {
      ListTools();
    } else if (cmd == "permission") {
      std::string name = rest.substr(0, rest.find(' '));
      std::string input = rest.size() > name.size() ? rest.substr(name.size() + 1) : "{}";
      std::string tool = permission_tool.substr(permission_tool.rfind("__") + 2);
      Call(tool, json({{"tool_name", name}, {"input", json::parse(input, nullptr, false)}}).dump());
    }
  }
  for (;;) ReadInput();
}
