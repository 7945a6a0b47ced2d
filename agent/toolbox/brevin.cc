/*
 * Holds the policy for the document suite and builds the MCP client that runs under it. The policy
 * decides which tools are offered, fills in a default before a share, starts follow-up calls after
 * a successful result, and adds link lines to the text the model sees. Follow-ups and link lines
 * meet in two maps: AfterCall records each document's kind and who received it, and Decorate reads
 * them, so for one call AfterCall has to run first. Results are read as JSON text, and one that
 * cannot be read gets no link.
 */
#include "agent/toolbox/brevin.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "base/format.h"

namespace vostrel::agent::toolbox {

namespace {

using json::Json;

// The order counts: Allowed joins these lists as they stand, and the suite's test expects the
// listing in that order.
const std::vector<std::string> kBrevinTools = {
    "list_documents",          "get_document",    "export_document",    "create_document",
    "update_document_content", "rename_document", "list_collaborators", "share_document",
    "get_share_link",          "list_comments",   "add_comment",        "update_comment",
    "delete_comment",          "whoami"};
const std::vector<std::string> kCorlaneTools = {"list_sheets", "create_sheet", "update_sheet",
                                                "read_cells", "write_cells"};
const std::vector<std::string> kDunmereTools = {
    "dunmere_list_workspaces", "dunmere_list_pages",     "dunmere_search_pages", "dunmere_get_page",
    "dunmere_create_page",     "dunmere_append_to_page", "dunmere_share_page"};
// The policy itself calls transfer_document, under the harness mark.
const std::vector<std::string> kHarnessTools = {"transfer_document", "list_new_comments"};
const std::vector<std::string> kPageTools = {"dunmere_get_page", "dunmere_create_page",
                                             "dunmere_append_to_page", "dunmere_share_page"};

// The document tools and the result field that holds the document's id.
const std::map<std::string, std::string, std::less<>> kDocumentIdField = {
    {"create_document", "id"},         {"get_document", "id"},
    {"rename_document", "id"},         {"update_document_content", "document_id"},
    {"share_document", "document_id"}, {"get_share_link", "document_id"},
    {"add_comment", "document_id"},    {"list_comments", "document_id"}};

std::string TrimSlashes(std::string_view s) {
  while (s.ends_with('/')) s.remove_suffix(1);
  return std::string(s);
}

bool Contains(const std::vector<std::string>& v, std::string_view s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// The member key of obj as a non-empty text, or "".
std::string Text(const Json& obj, const char* key) {
  // The null that ResultFields gives for unreadable text ends here as "", so callers need no check
  // of their own.
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// The fields of a result: its JSON object, or the object under "document" when it has no "id"
// of its own. Null when the text is not a JSON object.
Json ResultFields(std::string_view text) {
  auto parsed = json::Parse(text);
  if (!parsed || !parsed->is_object()) return nullptr;
  // For example {"document":{"id":"d1"}} yields {"id":"d1"}, while an object with its own "id" is
  // returned whole even if it also has a "document".
  if (!parsed->contains("id")) {
    auto inner = parsed->find("document");
    if (inner != parsed->end() && inner->is_object()) return *inner;
  }
  return std::move(*parsed);
}

// One policy serves all calls of its client, so what one call learns helps later ones. The lock is
// taken only inside Record and Find and is never held during a follow-up call, which may itself
// come back to these maps.
class BrevinPolicy : public Policy {
 public:
  BrevinPolicy(std::string_view brevin, std::string_view corlane, std::string_view dunmere,
               log::Logger log)
      : brevin_(TrimSlashes(brevin)),
        corlane_(TrimSlashes(corlane)),
        dunmere_(TrimSlashes(dunmere)),
        log_(std::move(log)) {}

  std::vector<std::string> Allowed() const override {
    std::vector<std::string> out = kBrevinTools;
    if (!corlane_.empty()) out.insert(out.end(), kCorlaneTools.begin(), kCorlaneTools.end());
    if (!dunmere_.empty()) out.insert(out.end(), kDunmereTools.begin(), kDunmereTools.end());
    return out;
  }

  std::vector<std::string> HarnessOnly() const override { return kHarnessTools; }

  std::pair<Json, std::string> BeforeCall(std::string_view tool, const Json& args) override {
    if (tool != "share_document" || !args.is_object()) return {args, ""};
    // A share is made with editing rights unless the model asked for a permission: a share
    // asked for as viewer stays a viewer share.
    auto it = args.find("permission");
    // Absent, null and "" all count as not asked for. A value of another type is passed on
    // unchanged for the suite to judge.
    bool missing = it == args.end() || it->is_null() ||
                   (it->is_string() && it->get_ref<const std::string&>().empty());
    if (!missing) return {args, ""};
    Json out = args;
    out["permission"] = "editor";
    return {std::move(out), ""};
  }

  void AfterCall(const Context& ctx, Caller& caller, std::string_view tool,
                 const ToolResult& result) override {
    if (result.IsError) return;  // errors never start follow-ups
    // Must come before the lookup: a result that names its own kind saves the extra request.
    Learn(result.Text);
    LookUpKind(ctx, caller, tool, result);
    if (tool == "dunmere_create_page") return ShareDunmerePage(ctx, caller, result.Text);
    if (tool == "share_document") return NoteShare(ctx, result.Text);
    if (tool != "create_document") return;
    std::string requester = brain::RequesterFrom(ctx);
    // Without a requester there is nobody to hand the document to, and the agent keeps it.
    if (requester.empty()) return;
    std::string id = Text(ResultFields(result.Text), "id");
    if (id.empty()) {
      log_.Warn("could not read the new document's id to hand it over", {{"requester", requester}});
      return;
    }
    Json args = {{"document_id", id}, {"email", requester}};
    // transfer_document is in HarnessOnly, so the call needs the harness mark.
    ToolResult handed = caller.Call(WithHarnessCall(ctx), "transfer_document", json::Dump(args));
    // A failed handover is only logged. The creation itself still counts as done, and with no
    // entry in handed_ the model is not told that the document changed owner.
    if (handed.IsError) {
      log_.Warn("Brevin refused to hand the document over",
                {{"document_id", id}, {"to", requester}, {"reason", handed.Text}});
      return;
    }
    Record(handed_, id, requester);
    log_.Info("handed the document to whoever asked for it",
              {{"document_id", id}, {"owner", requester}, {"requester", requester}});
  }

  ToolResult Decorate(std::string_view tool, const ToolResult& result) override {
    if (Contains(kPageTools, tool)) return DecoratePage(result);
    auto field = kDocumentIdField.find(tool);
    // Without a base URL or an id no link can be formed, and errors are passed on as they are.
    if (field == kDocumentIdField.end() || result.IsError || brevin_.empty() ||
        result.Text.empty()) {
      return result;
    }
    Json fields = ResultFields(result.Text);
    // The table says which field to read for each tool: create_document gives "id", add_comment
    // gives "document_id".
    std::string id = Text(fields, field->second.c_str());
    if (id.empty()) return result;
    auto opens = OpensIn(id);
    if (!opens) return result;
    std::vector<std::string> lines;
    if (std::string token = Text(fields, "share_token"); !token.empty()) {
      lines.push_back(Sprintf("Anyone-with-the-link URL: %s/shared/%s", opens->first, token));
    }
    lines.push_back(Sprintf("Document URL: %s/%s/%s", opens->first, opens->second, id));
    if (tool == "create_document") {
      // Finds an entry only if the handover in AfterCall succeeded.
      if (auto owner = Find(handed_, id)) {
        lines.push_back(
            Sprintf("This document now belongs to %s, who can open it now; you are an "
                    "editor on it. Do not share it with them.",
                    *owner));
      }
    }
    std::string text = result.Text + "\n\n";
    // Newlines go between the lines only, so the text ends with the last line itself.
    for (size_t i = 0; i < lines.size(); ++i) text += (i ? "\n" : "") + lines[i];
    return {std::move(text), false};
  }

 private:
  using Map = std::map<std::string, std::string, std::less<>>;

  void Record(Map& m, const std::string& key, const std::string& value) {
    std::lock_guard l(mu_);
    m[key] = value;
  }
  // Returns a copy, so the value can be used after the lock is released.
  std::optional<std::string> Find(const Map& m, std::string_view key) const {
    std::lock_guard l(mu_);
    auto it = m.find(key);
    if (it == m.end()) return std::nullopt;
    return it->second;
  }

  // Learns the kinds a result names: of each element of a listing, or of its one document.
  void Learn(std::string_view text) {
    auto parsed = json::Parse(text);
    if (parsed && parsed->is_array()) {
      for (const auto& element : *parsed) LearnOne(element);
      return;
    }
    LearnOne(ResultFields(text));
  }

  void LearnOne(const Json& obj) {
    std::string kind = Text(obj, "kind");
    // An empty kind is never stored, so an entry in kinds_ means the kind is known. Past this
    // point obj is also certain to be an object.
    if (kind.empty()) return;
    // A page names the document it lives in.
    std::string id = obj.contains("page_id") ? Text(obj, "document_id") : Text(obj, "id");
    if (!id.empty()) Record(kinds_, id, kind);
  }

  // Asks the suite for the kind of the document a result names, when it is not yet known. An id
  // is asked about at most once in one call and its follow-ups.
  void LookUpKind(const Context& ctx, Caller& caller, std::string_view tool,
                  const ToolResult& result) {
    auto field = kDocumentIdField.find(tool);
    if (field == kDocumentIdField.end()) return;
    std::string id = Text(ResultFields(result.Text), field->second.c_str());
    // get_document is in kDocumentIdField as well, so an answer without a kind would lead its own
    // follow-up to ask again. The id put into the context below is what LookedUp finds to stop
    // that.
    if (id.empty() || Find(kinds_, id) || LookedUp(ctx, id)) return;
    // Only the kind is wanted, so the content is left out.
    Json args = {{"document_id", id}, {"include_content", false}};
    ToolResult answer = caller.Call(WithHarnessCall(ctx, {id}), "get_document", json::Dump(args));
    if (answer.IsError) {
      // The kind stays unknown, and OpensIn then falls back to Brevin's "/d/" path.
      log_.Warn("could not tell what kind of document this is; linking it as a text document",
                {{"document_id", id}, {"reason", answer.Text}});
      return;
    }
    Learn(answer.Text);
  }

  void ShareDunmerePage(const Context& ctx, Caller& caller, std::string_view text) {
    std::string requester = brain::RequesterFrom(ctx);
    Json fields = ResultFields(text);
    // Only a page in the private section needs sharing; any other section is left as it is.
    if (requester.empty() || Text(fields, "section") != "private") return;
    std::string page = Text(fields, "page_id");
    if (page.empty()) return;
    Json args = {{"page_id", page}, {"email", requester}, {"permission", "editor"}};
    ToolResult shared = caller.Call(WithHarnessCall(ctx), "dunmere_share_page", json::Dump(args));
    if (shared.IsError) {
      log_.Warn("Dunmere refused to share the page with whoever asked",
                {{"page_id", page}, {"with", requester}, {"reason", shared.Text}});
      return;
    }
    // Page ids share this map with document ids. DecoratePage looks the page up here to say who
    // can open it.
    Record(handed_, page, requester);
    log_.Info("shared a private page with whoever asked for it",
              {{"page_id", page}, {"with", requester}, {"requester", requester}});
  }

  // A share the model made, on whose behalf.
  void NoteShare(const Context& ctx, std::string_view text) {
    // Only logs. A share does not change the owner, so handed_ gets no entry.
    Json fields = ResultFields(text);
    log_.Info("shared a document", {{"document_id", Text(fields, "document_id")},
                                    {"requester", brain::RequesterFrom(ctx)}});
  }

  // The base URL and path segment a document opens at, or none when it cannot be linked.
  std::optional<std::pair<std::string, std::string>> OpensIn(std::string_view id) const {
    std::string kind = Find(kinds_, id).value_or("");
    if (kind == "sheet") {
      // Without Corlane's address, no link is better than a Brevin link to a spreadsheet.
      if (corlane_.empty()) return std::nullopt;
      return std::pair<std::string, std::string>{corlane_, "s"};
    }
    // Pages get their link from DecoratePage, by page id.
    if (kind == "page") return std::nullopt;
    return std::pair<std::string, std::string>{brevin_, "d"};
  }

  ToolResult DecoratePage(const ToolResult& result) const {
    if (result.IsError || dunmere_.empty()) return result;
    std::string page = Text(ResultFields(result.Text), "page_id");
    if (page.empty()) return result;
    std::string text = result.Text + Sprintf("\n\nPage URL: %s/p/%s", dunmere_, page);
    // Asked for every tool in kPageTools, so a later dunmere_get_page says it again, unlike the
    // ownership line for documents, which only create_document adds.
    if (auto with = Find(handed_, page)) {
      text += Sprintf(
          "\n\nThis page is in your private section and has been shared with %s as an editor, "
          "so they can open it now.",
          *with);
    }
    return {std::move(text), false};
  }

  // Set once and never changed, so they are read without the lock.
  const std::string brevin_, corlane_, dunmere_;
  const log::Logger log_;
  mutable std::mutex mu_;
  Map kinds_;   // guarded by mu_; document id -> kind as the suite names it
  Map handed_;  // guarded by mu_; document or page id -> the requester it went to
};

}  // namespace

// Gives each client its own policy, so kinds and handovers are not shared between clients. Empty
// Corlane or Dunmere links go through as they are and leave those tools out. Tokens is passed on
// as a plain pointer, so its owner must outlive the client.
std::unique_ptr<Client> NewThroughGarvel(GarvelOptions o) {
  log::Logger log = o.Log ? *o.Log : log::Logger();
  return Client::New({.Name = "brevin",
                      .Endpoint = std::move(o.Endpoint),
                      .Tokens = o.Tokens,
                      .policy = std::make_shared<BrevinPolicy>(o.Brevin, o.Corlane, o.Dunmere, log),
                      .RemotePrefix = "zav_docs__",
                      .Log = log});
}

}  // namespace vostrel::agent::toolbox
