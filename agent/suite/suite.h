#pragma once
// The document-suite connector as the responder sees it. New wires the chain behind it: the
// co-worker's credential gives an identity token (zavid), the identity token gives a Garvel
// gateway access token (garvel), and that token is the bearer token of the MCP client of the
// gateway's MCP endpoint (toolbox), which runs under the document-suite policy. New sends nothing;
// the first tool listing or call does.
//
// Tools and Call are safe from several threads at once; the connector adds no lock of its own.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/result.h"
#include "base/secret.h"

namespace vostrel::agent::suite {

inline const Error ErrNoGarvelURL = Error::Sentinel("suite: GarvelURL is required");
inline const Error ErrNoIdentity =
    Error::Sentinel("suite: IdentityURL and Credential are required");
inline const Error ErrNoBrevin = Error::Sentinel("suite: Links.Brevin is required");

// The apps' base URLs.
struct Links {
  std::string Brevin{};   // documents; required
  std::string Corlane{};  // spreadsheets; empty leaves their tools and note out
  std::string Dunmere{};  // pages; empty leaves their tools and note out
};

struct Options {
  std::string GarvelURL{};    // the gateway's base URL; required
  std::string IdentityURL{};  // the agent API that issues identity tokens; required
  Secret Credential{};        // the co-worker's credential for that API; required
  std::string Audience{};     // of the identity token; empty: "garvel"
  suite::Links Links{};
  std::optional<log::Logger> Log{};
};

// A tool as the responder offers it.
struct Tool {
  std::string Name{};
  std::string Description{};
  std::string InputSchema{};  // JSON text
  bool ReadOnly = false;
};

struct CallResult {
  std::string Text{};
  bool IsError = false;
};

class Suite {
 public:
  // Fails only on missing settings: ErrNoGarvelURL, ErrNoIdentity, ErrNoBrevin, in that order.
  static Result<std::unique_ptr<Suite>> New(Options options);
  ~Suite();
  Suite(const Suite&) = delete;
  Suite& operator=(const Suite&) = delete;

  // The tools the model may use, listed once and then kept. Errors name the connector "brevin".
  Result<std::vector<Tool>> Tools(const Context& ctx);
  // Calls a tool on behalf of requester: the authenticated e-mail address of the person the
  // agent is answering, or empty, in which case nothing is handed over or shared. Never fails:
  // failures are texts for the model with IsError set.
  CallResult Call(const Context& ctx, std::string_view requester, std::string_view tool,
                  std::string_view args);
  // The prompt notes for the linked apps: documents, then spreadsheets, then pages. A copy.
  std::vector<std::string> Notes() const;
  // Ends the MCP session, if one is open.
  Result<> Close();

  struct Impl;

 private:
  Suite() = default;
  std::unique_ptr<Impl> impl_;
};

// Marks ctx as the program's own call, for the comment loop's list_new_comments: tools kept from
// the model are callable only under this mark.
Context WithHarnessCall(const Context& ctx);

}  // namespace vostrel::agent::suite
