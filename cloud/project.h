#pragma once
// Projects, their environments and API tokens; an environment's variables and the variables its
// services publish. Every call is one request; a variable's name travels in the path as one
// escaped segment.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "cloud/client.h"
#include "cloud/record.h"
#include "cloud/resources.h"

namespace vostrel::cloud {

struct Project {
  std::string Slug{};
  std::string Name{};
  std::string Workspace{};
  std::string NetworkSlug{};
  TimePoint CreatedAt{};
};
const FieldList<Project>& FieldsOf(const Project*);

struct Env {
  std::string Slug{};
  std::string Name{};
  TimePoint CreatedAt{};
};
const FieldList<Env>& FieldsOf(const Env*);

struct Token {
  std::string Slug{};
  std::string Name{};
  std::string Scope{};
  std::string Project{};
  std::optional<cloud::Env> Env{};
  Secret Key{};  // the full token, when the platform returns it
  std::string MaskedKey{};
  TimePoint CreatedAt{};
};
const FieldList<Token>& FieldsOf(const Token*);

struct CreateTokenOptions {
  std::string Name{};
  std::string Env{};  // the environment slug; may be empty
};

// `env` is left out when empty.
struct createTokenRequest {
  std::string Name{};
  std::string Env{};
};
const FieldList<createTokenRequest>& FieldsOf(const createTokenRequest*);

struct PublishableVariable {
  std::string ServiceSlug{};
  std::string Service{};
  std::string Name{};
  std::string Value{};
};
const FieldList<PublishableVariable>& FieldsOf(const PublishableVariable*);

class TokensClient {
 public:
  TokensClient(Client client, std::string workspace, std::string project)
      : client_(std::move(client)),
        workspace_(std::move(workspace)),
        project_(std::move(project)) {}

  Result<std::vector<Token>> List(const Context& ctx) const;
  Result<Token> Create(const Context& ctx, std::string_view name, std::string_view env) const;
  Result<Token> CreateWithOptions(const Context& ctx, const CreateTokenOptions& options) const;
  Result<> Delete(const Context& ctx, std::string_view token) const;

 private:
  Result<std::string> path() const;
  Client client_;
  std::string workspace_, project_;
};

// An environment's own variables. No call sends `sealed`.
class EnvVariablesClient {
 public:
  EnvVariablesClient(Client client, std::string workspace, std::string project, std::string env)
      : client_(std::move(client)),
        workspace_(std::move(workspace)),
        project_(std::move(project)),
        env_(std::move(env)) {}

  Result<std::vector<Variable>> List(const Context& ctx) const;
  Result<Variable> Set(const Context& ctx, std::string_view name, std::string_view value) const;
  // Names the variable in the path and sends `name` as "".
  Result<Variable> Update(const Context& ctx, std::string_view name, std::string_view value) const;
  Result<> Delete(const Context& ctx, std::string_view name) const;

 private:
  Result<std::string> path() const;
  Result<std::string> variablePath(std::string_view name) const;
  Client client_;
  std::string workspace_, project_, env_;
};

}  // namespace vostrel::cloud
