/*
 * Turns calls on projects, environments, tokens and variables into HTTP requests, and holds the
 * key tables for the records they exchange. A method builds its path from the slugs its client was
 * made with, gives up with the path's error if that fails, and otherwise makes one request and
 * returns the decoded reply or the request's error. Reads go through Fetch and renames through
 * PutName, while creates and deletes call the Client directly. The methods are const and hand
 * results back only by return value.
 */
#include "cloud/project.h"

#include "cloud/account.h"

namespace vostrel::cloud {

namespace {

// The {} slots carry no names, so the pairs given to BuildPath must stand in pattern order. The
// label in each pair turns up in the error text, as in `invalid path segment: name ".."`.
constexpr std::string_view kProjectPattern = "/v1/workspaces/{}/projects/{}";
constexpr std::string_view kEnvPattern = "/v1/workspaces/{}/projects/{}/envs/{}";

// Takes the path still wrapped in its Result, so callers can pass what BuildPath returns without
// checking it first.
template <typename T>
Result<T> Fetch(const Client& client, const Context& ctx, const Result<std::string>& path) {
  // Must come before *path is read; it is also what keeps a refused segment from reaching the
  // network.
  if (!path) return path.error();
  // Starts as an empty T, so a list call whose reply has an empty body gives an empty vector and
  // not an error.
  T out{};
  VOSTREL_RETURN_IF_ERROR(client.get(ctx, *path, &out));
  return out;
}

// Shared by the project and environment renames, which differ only in path and reply type. The new
// name is the whole body: Update(ctx, "P2") sends {"name":"P2"}.
template <typename T>
Result<T> PutName(const Client& client, const Context& ctx, const Result<std::string>& path,
                  std::string_view name) {
  if (!path) return path.error();
  createNameRequest body{.Name = std::string(name)};
  T out{};
  VOSTREL_RETURN_IF_ERROR(client.put(ctx, *path, body, &out));
  return out;
}

}  // namespace

const FieldList<Project>& FieldsOf(const Project*) {
  static const FieldList<Project> f{
      Req("slug", &Project::Slug),
      Req("name", &Project::Name),
      Req("workspace", &Project::Workspace),
      Opt("network_slug", &Project::NetworkSlug),
      Req("created_at", &Project::CreatedAt),
  };
  return f;
}

const FieldList<Env>& FieldsOf(const Env*) {
  static const FieldList<Env> f{
      Req("slug", &Env::Slug),
      Req("name", &Env::Name),
      Req("created_at", &Env::CreatedAt),
  };
  return f;
}

// Opt keys may be missing from a reply: a token with `key` but no `masked_key` still decodes.
// `env` holds a whole nested environment record, not just its slug.
const FieldList<Token>& FieldsOf(const Token*) {
  static const FieldList<Token> f{
      Req("slug", &Token::Slug),
      Req("name", &Token::Name),
      Req("scope", &Token::Scope),
      Req("project", &Token::Project),
      Opt("env", &Token::Env),
      Opt("key", &Token::Key),
      Opt("masked_key", &Token::MaskedKey),
      Req("created_at", &Token::CreatedAt),
  };
  return f;
}

// Req writes its key whatever the value, while Opt drops an empty one: Name "ci" with Env "" gives
// {"name":"ci"}, and with Env "e" gives {"name":"ci","env":"e"}.
const FieldList<createTokenRequest>& FieldsOf(const createTokenRequest*) {
  static const FieldList<createTokenRequest> f{
      Req("name", &createTokenRequest::Name),
      Opt("env", &createTokenRequest::Env),
  };
  return f;
}

const FieldList<PublishableVariable>& FieldsOf(const PublishableVariable*) {
  static const FieldList<PublishableVariable> f{
      Req("service_slug", &PublishableVariable::ServiceSlug),
      Req("service", &PublishableVariable::Service),
      Req("name", &PublishableVariable::Name),
      Req("value", &PublishableVariable::Value),
  };
  return f;
}

// --- Projects -----------------------------------------------------------------------------------

TokensClient ProjectClient::Tokens() const { return TokensClient(client_, workspace_, slug_); }

Result<Project> ProjectClient::Get(const Context& ctx) const {
  return Fetch<cloud::Project>(
      client_, ctx, BuildPath(kProjectPattern, {{"workspace", workspace_}, {"project", slug_}}));
}

Result<Project> ProjectClient::Update(const Context& ctx, std::string_view name) const {
  return PutName<cloud::Project>(
      client_, ctx, BuildPath(kProjectPattern, {{"workspace", workspace_}, {"project", slug_}}),
      name);
}

Result<> ProjectClient::Delete(const Context& ctx) const {
  // Checked here and not in a helper, because Fetch and PutName both decode a reply record and a
  // delete has none; hence the nullptr below.
  auto path = BuildPath(kProjectPattern, {{"workspace", workspace_}, {"project", slug_}});
  if (!path) return path.error();
  return client_.delete_(ctx, *path, nullptr);
}

Result<std::vector<Env>> ProjectClient::ListEnvs(const Context& ctx) const {
  auto path = BuildPath(kProjectPattern, {{"workspace", workspace_}, {"project", slug_}});
  if (!path) return path.error();
  // The suffix is a fixed literal, so it can be added after BuildPath has escaped the slugs.
  // `cloud::Env` is qualified because plain Env inside this class finds the member function of
  // that name.
  return Fetch<std::vector<cloud::Env>>(client_, ctx, *path + "/envs");
}

// Posts to the same /envs path that ListEnvs reads. Only the name is sent; the slug comes back in
// the reply.
Result<Env> ProjectClient::CreateEnv(const Context& ctx, std::string_view name) const {
  auto path = BuildPath(kProjectPattern, {{"workspace", workspace_}, {"project", slug_}});
  if (!path) return path.error();
  createNameRequest body{.Name = std::string(name)};
  cloud::Env out;
  VOSTREL_RETURN_IF_ERROR(client_.post(ctx, *path + "/envs", body, &out));
  return out;
}

// --- Tokens -------------------------------------------------------------------------------------

Result<std::string> TokensClient::path() const {
  // Serves List and both create calls; Delete needs one more segment and builds its own path.
  return BuildPath("/v1/workspaces/{}/projects/{}/tokens",
                   {{"workspace", workspace_}, {"project", project_}});
}

Result<std::vector<Token>> TokensClient::List(const Context& ctx) const {
  return Fetch<std::vector<Token>>(client_, ctx, path());
}

Result<Token> TokensClient::Create(const Context& ctx, std::string_view name,
                                   std::string_view env) const {
  // Copies both views into owned strings. An empty env is passed on as it is and falls out of the
  // body when createTokenRequest is written.
  return CreateWithOptions(ctx, {.Name = std::string(name), .Env = std::string(env)});
}

Result<Token> TokensClient::CreateWithOptions(const Context& ctx,
                                              const CreateTokenOptions& options) const {
  auto target = path();
  if (!target) return target.error();
  createTokenRequest body{.Name = options.Name, .Env = options.Env};
  Token out;
  VOSTREL_RETURN_IF_ERROR(client_.post(ctx, *target, body, &out));
  return out;
}

Result<> TokensClient::Delete(const Context& ctx, std::string_view token) const {
  // The last segment is the token's slug, such as t1, giving .../tokens/t1.
  auto target = BuildPath("/v1/workspaces/{}/projects/{}/tokens/{}",
                          {{"workspace", workspace_}, {"project", project_}, {"token", token}});
  if (!target) return target.error();
  return client_.delete_(ctx, *target, nullptr);
}

// --- Environments -------------------------------------------------------------------------------

EnvVariablesClient EnvClient::Variables() const {
  // The new client gets its own copies of the three slugs, so it does not refer back to this
  // object's strings.
  return EnvVariablesClient(client_, workspace_, project_, slug_);
}

Result<Env> EnvClient::Get(const Context& ctx) const {
  return Fetch<cloud::Env>(
      client_, ctx,
      BuildPath(kEnvPattern,
                {{"workspace", workspace_}, {"project", project_}, {"environment", slug_}}));
}

Result<Env> EnvClient::Update(const Context& ctx, std::string_view name) const {
  return PutName<cloud::Env>(
      client_, ctx,
      BuildPath(kEnvPattern,
                {{"workspace", workspace_}, {"project", project_}, {"environment", slug_}}),
      name);
}

Result<> EnvClient::Delete(const Context& ctx) const {
  auto path = BuildPath(kEnvPattern,
                        {{"workspace", workspace_}, {"project", project_}, {"environment", slug_}});
  if (!path) return path.error();
  return client_.delete_(ctx, *path, nullptr);
}

Result<std::vector<PublishableVariable>> EnvClient::PublishableVariables(const Context& ctx) const {
  // The path is unwrapped here because the suffix has to be joined to a plain string; Fetch then
  // wraps the result again, and its own check passes.
  auto path = BuildPath(kEnvPattern,
                        {{"workspace", workspace_}, {"project", project_}, {"environment", slug_}});
  if (!path) return path.error();
  return Fetch<std::vector<PublishableVariable>>(client_, ctx, *path + "/publishable-variables");
}

// --- Environment variables ----------------------------------------------------------------------

Result<std::string> EnvVariablesClient::path() const {
  return BuildPath("/v1/workspaces/{}/projects/{}/envs/{}/variables",
                   {{"workspace", workspace_}, {"project", project_}, {"environment", env_}});
}

// Escaping keeps the name from adding path levels: "A/../B?x" becomes A%2F..%2FB%3Fx. A name of
// ".." is refused, so Update and Delete return an error without sending.
Result<std::string> EnvVariablesClient::variablePath(std::string_view name) const {
  return BuildPath(
      "/v1/workspaces/{}/projects/{}/envs/{}/variables/{}",
      {{"workspace", workspace_}, {"project", project_}, {"environment", env_}, {"name", name}});
}

Result<std::vector<Variable>> EnvVariablesClient::List(const Context& ctx) const {
  return Fetch<std::vector<Variable>>(client_, ctx, path());
}

// Posts to the collection with the name in the body, so here the name does not pass through path
// escaping as it does in Update and Delete.
Result<Variable> EnvVariablesClient::Set(const Context& ctx, std::string_view name,
                                         std::string_view value) const {
  auto target = path();
  if (!target) return target.error();
  setVariableRequest body{.Name = std::string(name), .Value = std::string(value)};
  Variable out;
  VOSTREL_RETURN_IF_ERROR(client_.post(ctx, *target, body, &out));
  return out;
}

Result<Variable> EnvVariablesClient::Update(const Context& ctx, std::string_view name,
                                            std::string_view value) const {
  auto target = variablePath(name);
  if (!target) return target.error();
  // The empty name still appears as a key, giving {"name":"","value":"8080"}; the variable to
  // change is chosen by the path alone.
  setVariableRequest body{.Name = "", .Value = std::string(value)};
  Variable out;
  VOSTREL_RETURN_IF_ERROR(client_.put(ctx, *target, body, &out));
  return out;
}

// The name is escaped on the way: "a b" is deleted at .../variables/a%20b.
Result<> EnvVariablesClient::Delete(const Context& ctx, std::string_view name) const {
  auto target = variablePath(name);
  if (!target) return target.error();
  return client_.delete_(ctx, *target, nullptr);
}

}  // namespace vostrel::cloud
