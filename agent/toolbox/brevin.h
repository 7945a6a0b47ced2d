#pragma once
// The document suite's connection through the Garvel gateway: Brevin (documents), Corlane
// (spreadsheets, kept as Brevin files) and Dunmere (team pages). Its policy decides which of the
// gateway's tools the model may use, keeps transfer_document and list_new_comments for the
// program, hands a document the agent creates to whoever asked for it, shares a page the agent
// creates in its private section with that person, and adds the links to the apps to results.
// Links are only ever built here, from the apps' base URLs and the ids in results.
//
// Whoever asked is the requester the call's context carries (brain::WithRequester), which must be
// the authenticated identity of the person the agent is answering: documents are handed over to
// that address. A model's share_document keeps the permission it asks for; only a missing or
// empty one becomes "editor".

#include <memory>
#include <optional>
#include <string>

#include "agent/toolbox/toolbox.h"
#include "base/log.h"

namespace vostrel::agent::toolbox {

struct GarvelOptions {
  std::string Endpoint{};  // the gateway's MCP endpoint (garvel::MCPURL)
  std::string Brevin{};    // the documents app's base URL
  std::string Corlane{};   // the spreadsheets app's base URL; empty: its tools are left out
  std::string Dunmere{};   // the pages app's base URL; empty: its tools are left out
  std::optional<log::Logger> Log{};
  TokenSource* Tokens = nullptr;  // must outlive the client
};

// The client "brevin" of the gateway's "zav_docs__" tools under the document-suite policy. It is
// open to anybody, keeps no allowlist of its own and sends the token as "Authorization: Bearer".
std::unique_ptr<Client> NewThroughGarvel(GarvelOptions options);

}  // namespace vostrel::agent::toolbox
