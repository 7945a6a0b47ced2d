/*
 * Maps the database, backup and cluster-credential records to their JSON keys and makes the
 * service calls that use them. A call builds an escaped path under its service, sends one request
 * and returns the decoded reply or the first error. Enabling or disabling an extension is the
 * exception: it reads the whole list, changes it and writes it back, while holding a process-wide
 * lock on that database's list. That lock is released when the change ends, whether it succeeded
 * or failed.
 */
#include "cloud/database.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>

#include "cloud/service.h"

namespace vostrel::cloud {

// --- Field tables -------------------------------------------------------------------------------

const FieldList<PostgresRestoreFromServiceInput>& FieldsOf(const PostgresRestoreFromServiceInput*) {
  // Like the other tables here, it is built on the first call and then shared for the life of the
  // process. The strings are the JSON keys, so changing one changes what is exchanged with the
  // platform; the C++ member names can change freely.
  static const FieldList<PostgresRestoreFromServiceInput> f{
      Req("svc_slug", &PostgresRestoreFromServiceInput::SvcSlug),
      Opt("backup_id", &PostgresRestoreFromServiceInput::BackupID),
      Opt("target_time", &PostgresRestoreFromServiceInput::TargetTime),
  };
  return f;
}

// The nested restore record has a table of its own, found through the FieldsOf overload for its
// type.
const FieldList<PostgresInput>& FieldsOf(const PostgresInput*) {
  static const FieldList<PostgresInput> f{
      Opt("storage_gb", &PostgresInput::StorageGB),
      Opt("mode", &PostgresInput::Mode),
      Opt("restore_from_service", &PostgresInput::RestoreFromService),
  };
  return f;
}

// Holds the access key pair itself. The matching record read back, MySQLRestoreConfig, has only a
// has_credentials flag.
const FieldList<MySQLRestoreInput>& FieldsOf(const MySQLRestoreInput*) {
  static const FieldList<MySQLRestoreInput> f{
      Req("path", &MySQLRestoreInput::Path),
      Opt("bucket_svc_slug", &MySQLRestoreInput::BucketSvcSlug),
      Opt("bucket_name", &MySQLRestoreInput::BucketName),
      Opt("endpoint_url", &MySQLRestoreInput::EndpointURL),
      Opt("region", &MySQLRestoreInput::Region),
      Opt("access_key_id", &MySQLRestoreInput::AccessKeyID),
      Opt("secret_access_key", &MySQLRestoreInput::SecretAccessKey),
  };
  return f;
}

const FieldList<MySQLInput>& FieldsOf(const MySQLInput*) {
  static const FieldList<MySQLInput> f{
      Opt("storage_gb", &MySQLInput::StorageGB),
      Opt("instances", &MySQLInput::Instances),
      Opt("router_instances", &MySQLInput::RouterInstances),
      Opt("version", &MySQLInput::Version),
      Opt("restore", &MySQLInput::Restore),
  };
  return f;
}

// The URL's key is "connection_url" here but "conn_url" in PostgresUser, although both members are
// called ConnectionURL.
const FieldList<PostgresConnectionInfo>& FieldsOf(const PostgresConnectionInfo*) {
  static const FieldList<PostgresConnectionInfo> f{
      Req("user", &PostgresConnectionInfo::User),
      Req("password", &PostgresConnectionInfo::Password),
      Req("connection_url", &PostgresConnectionInfo::ConnectionURL),
  };
  return f;
}

const FieldList<PostgresConfig>& FieldsOf(const PostgresConfig*) {
  static const FieldList<PostgresConfig> f{
      Req("image", &PostgresConfig::Image),
      Req("tag", &PostgresConfig::Tag),
      Opt("storage_gb", &PostgresConfig::StorageGB),
      Req("connection_info", &PostgresConfig::ConnectionInfo),
      Opt("parameters", &PostgresConfig::Parameters),
  };
  return f;
}

// Describes a backup set-up as read back: has_credentials tells whether keys are stored, without
// returning them. It has destination_path where MySQLBackupInput has bucket_name, so the two
// records are not interchangeable.
const FieldList<MySQLBackupConfig>& FieldsOf(const MySQLBackupConfig*) {
  static const FieldList<MySQLBackupConfig> f{
      Opt("frequency", &MySQLBackupConfig::Frequency),
      Opt("bucket_svc_slug", &MySQLBackupConfig::BucketSvcSlug),
      Opt("destination_path", &MySQLBackupConfig::DestinationPath),
      Opt("endpoint_url", &MySQLBackupConfig::EndpointURL),
      Opt("region", &MySQLBackupConfig::Region),
      Req("has_credentials", &MySQLBackupConfig::HasCredentials),
  };
  return f;
}

const FieldList<MySQLRestoreConfig>& FieldsOf(const MySQLRestoreConfig*) {
  static const FieldList<MySQLRestoreConfig> f{
      Opt("bucket_name", &MySQLRestoreConfig::BucketName),
      Opt("path", &MySQLRestoreConfig::Path),
      Opt("bucket_svc_slug", &MySQLRestoreConfig::BucketSvcSlug),
      Opt("endpoint_url", &MySQLRestoreConfig::EndpointURL),
      Opt("region", &MySQLRestoreConfig::Region),
      Req("has_credentials", &MySQLRestoreConfig::HasCredentials),
  };
  return f;
}

// Here connection_info is Opt, while PostgresConfig marks it Req.
const FieldList<MySQLConfig>& FieldsOf(const MySQLConfig*) {
  static const FieldList<MySQLConfig> f{
      Opt("storage_gb", &MySQLConfig::StorageGB),
      Req("instances", &MySQLConfig::Instances),
      Req("router_instances", &MySQLConfig::RouterInstances),
      Req("version", &MySQLConfig::Version),
      Opt("connection_info", &MySQLConfig::ConnectionInfo),
      Opt("backup", &MySQLConfig::Backup),
      Opt("restore", &MySQLConfig::Restore),
  };
  return f;
}

// Only the name is marked Req; code that reads a run must allow for the identifier, phase and
// times being absent.
const FieldList<BackupRun>& FieldsOf(const BackupRun*) {
  static const FieldList<BackupRun> f{
      Req("name", &BackupRun::Name),
      Opt("backup_id", &BackupRun::BackupID),
      Opt("method", &BackupRun::Method),
      Opt("phase", &BackupRun::Phase),
      Opt("error", &BackupRun::Error),
      Opt("started_at", &BackupRun::StartedAt),
      Opt("stopped_at", &BackupRun::StoppedAt),
  };
  return f;
}

const FieldList<PostgresParameters>& FieldsOf(const PostgresParameters*) {
  static const FieldList<PostgresParameters> f{
      Req("parameters", &PostgresParameters::Parameters),
      Opt("supported", &PostgresParameters::Supported),
  };
  return f;
}

const FieldList<UpdatePostgresParametersInput>& FieldsOf(const UpdatePostgresParametersInput*) {
  static const FieldList<UpdatePostgresParametersInput> f{
      Req("parameters", &UpdatePostgresParametersInput::Parameters)};
  return f;
}

// The ensure value is a word, not a flag; Installed below compares it with kExtensionAbsent.
const FieldList<PostgresExtension>& FieldsOf(const PostgresExtension*) {
  static const FieldList<PostgresExtension> f{
      Req("name", &PostgresExtension::Name),
      Req("ensure", &PostgresExtension::Ensure),
  };
  return f;
}

const FieldList<PostgresExtensions>& FieldsOf(const PostgresExtensions*) {
  static const FieldList<PostgresExtensions> f{
      Req("extensions", &PostgresExtensions::Extensions),
      Opt("supported", &PostgresExtensions::Supported),
  };
  return f;
}

// Reduces the listing to plain names, in the listing's order and with duplicates kept.
// changeExtension uses the result as the base of the list it writes back.
std::vector<std::string> PostgresExtensions::Installed() const {
  std::vector<std::string> names;
  for (const auto& e : Extensions) {
    // Any value other than kExtensionAbsent counts as installed, including an empty or unfamiliar
    // one, so such an entry is kept when the list is written back.
    if (e.Ensure != kExtensionAbsent) names.push_back(e.Name);
  }
  return names;
}

// Takes bare names without an ensure value, so a name's presence in the list is the whole request.
const FieldList<SetPostgresExtensionsInput>& FieldsOf(const SetPostgresExtensionsInput*) {
  static const FieldList<SetPostgresExtensionsInput> f{
      Req("extensions", &SetPostgresExtensionsInput::Extensions)};
  return f;
}

const FieldList<PostgresDatabase>& FieldsOf(const PostgresDatabase*) {
  static const FieldList<PostgresDatabase> f{
      Req("name", &PostgresDatabase::Name),
      Req("owner", &PostgresDatabase::Owner),
      Opt("extensions", &PostgresDatabase::Extensions),
  };
  return f;
}

const FieldList<CreatePostgresDatabaseInput>& FieldsOf(const CreatePostgresDatabaseInput*) {
  static const FieldList<CreatePostgresDatabaseInput> f{
      Req("name", &CreatePostgresDatabaseInput::Name),
      Opt("owner", &CreatePostgresDatabaseInput::Owner),
  };
  return f;
}

const FieldList<PostgresUser>& FieldsOf(const PostgresUser*) {
  static const FieldList<PostgresUser> f{
      Req("username", &PostgresUser::Username),      Opt("password", &PostgresUser::Password),
      Opt("conn_url", &PostgresUser::ConnectionURL), Req("replication", &PostgresUser::Replication),
      Opt("in_roles", &PostgresUser::InRoles),
  };
  return f;
}

const FieldList<CreatePostgresUserInput>& FieldsOf(const CreatePostgresUserInput*) {
  static const FieldList<CreatePostgresUserInput> f{
      Req("username", &CreatePostgresUserInput::Username),
      Opt("replication", &CreatePostgresUserInput::Replication),
      Opt("in_roles", &CreatePostgresUserInput::InRoles),
  };
  return f;
}

const FieldList<UpdatePostgresUserRolesInput>& FieldsOf(const UpdatePostgresUserRolesInput*) {
  static const FieldList<UpdatePostgresUserRolesInput> f{
      Req("in_roles", &UpdatePostgresUserRolesInput::InRoles)};
  return f;
}

// The frequency is Req when backups are configured, but Opt in the MySQLBackupConfig that is read
// back.
const FieldList<MySQLBackupInput>& FieldsOf(const MySQLBackupInput*) {
  static const FieldList<MySQLBackupInput> f{
      Req("frequency", &MySQLBackupInput::Frequency),
      Opt("bucket_svc_slug", &MySQLBackupInput::BucketSvcSlug),
      Opt("bucket_name", &MySQLBackupInput::BucketName),
      Opt("endpoint_url", &MySQLBackupInput::EndpointURL),
      Opt("region", &MySQLBackupInput::Region),
      Opt("access_key_id", &MySQLBackupInput::AccessKeyID),
      Opt("secret_access_key", &MySQLBackupInput::SecretAccessKey),
  };
  return f;
}

// These keys are in camel case, unlike the snake case of the other tables, because they follow the
// Kubernetes ExecCredential format.
const FieldList<ExecCredentialStatus>& FieldsOf(const ExecCredentialStatus*) {
  static const FieldList<ExecCredentialStatus> f{
      Req("token", &ExecCredentialStatus::Token),
      Req("expirationTimestamp", &ExecCredentialStatus::ExpirationTimestamp),
  };
  return f;
}

const FieldList<ExecCredential>& FieldsOf(const ExecCredential*) {
  static const FieldList<ExecCredential> f{
      Req("kind", &ExecCredential::Kind),
      Req("apiVersion", &ExecCredential::APIVersion),
      Req("status", &ExecCredential::Status),
  };
  return f;
}

// --- Calls --------------------------------------------------------------------------------------

namespace {

// One read-then-write of an extension list at a time per database, across every client of this
// process. A waiter gives up when its context ends.
class ExtensionLocks {
 public:
  static ExtensionLocks& Get() {
    // Initialisation of a local static is thread-safe, so the first callers may race here. The
    // object is never destroyed, so a thread still running at exit does not meet a dead mutex.
    static ExtensionLocks* locks = new ExtensionLocks();  // lives as long as the process
    return *locks;
  }

  // After Ok the caller holds the key and must pass it to Release; after an error it holds nothing
  // and must not. The lock is not reentrant: a holder that asks for the same key again waits for
  // itself until its context ends.
  Result<> Acquire(const Context& ctx, const std::string& key) {
    // The hook is set before the lock is taken (it runs at once when the context has already
    // ended) and removed after it is let go.
    auto hook = ctx.OnCancel([this] {
      // Taking the lock orders this notification after the waiter's check of ctx.Done().
      { std::lock_guard wake(mu_); }
      // Waiters for different keys share one condition variable, so each must be woken to check
      // its own context; waking just one could pick the wrong one.
      cv_.notify_all();
    });
    // Must come after the hook is set: the callback locks mu_, and std::mutex is not recursive, so
    // a callback running at once under this lock would lock it twice on one thread.
    std::unique_lock l(mu_);
    // The condition is checked before sleeping and after each wake-up, so a free key is taken at
    // once and spurious wake-ups do no harm.
    cv_.wait(l, [&] { return !busy_.contains(key) || ctx.Done(); });
    // Reaching this with the key still busy means that the context has ended. If the key is free
    // and the context has ended too, the lock is granted, and the caller releases it as usual.
    if (busy_.contains(key)) return ctx.Err();
    busy_.insert(key);
    return Ok();
  }

  void Release(const std::string& key) {
    {
      // The erase happens under the mutex so that a waiter cannot miss it between its check and
      // its sleep. The notification comes after the mutex is free, so that woken threads do not
      // block on it straight away.
      std::lock_guard l(mu_);
      busy_.erase(key);
    }
    cv_.notify_all();
  }

 private:
  // Held just for the brief checks and changes of busy_, not during requests. A key's entry in the
  // set is what stays in place while its list is read and written.
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> busy_;  // guarded by mu_: the lists being changed now
};

}  // namespace

// The suffix is appended as it stands, without escaping. Callers pass either a fixed string or the
// result of Named, which has already escaped the user's part.
Result<std::string> ServicesClient::postgresPath(std::string_view service,
                                                 std::string_view suffix) const {
  auto svc = servicePath(service);
  if (!svc) return svc.error();
  return *svc + "/postgres" + std::string(suffix);
}

// Sends one POST without a body and returns the run as the reply describes it. It does not poll,
// so the phase may not be final.
Result<BackupRun> ServicesClient::CreatePostgresBackup(const Context& ctx,
                                                       std::string_view service) const {
  auto path = postgresPath(service, "/backups");
  if (!path) return path.error();
  BackupRun out;
  VOSTREL_RETURN_IF_ERROR(client_.post(ctx, *path, nullptr, &out));
  return out;
}

Result<PostgresParameters> ServicesClient::GetPostgresParameters(const Context& ctx,
                                                                 std::string_view service) const {
  auto path = postgresPath(service, "/parameters");
  if (!path) return path.error();
  PostgresParameters out;
  VOSTREL_RETURN_IF_ERROR(client_.get(ctx, *path, &out));
  return out;
}

Result<PostgresParameters> ServicesClient::UpdatePostgresParameters(
    const Context& ctx, std::string_view service,
    const std::map<std::string, std::string>& parameters) const {
  auto path = postgresPath(service, "/parameters");
  if (!path) return path.error();
  // The map is passed on unchecked, and an empty one is sent too. The returned parameters come
  // from the reply, not from this input.
  UpdatePostgresParametersInput body{parameters};
  PostgresParameters out;
  VOSTREL_RETURN_IF_ERROR(client_.put(ctx, *path, body, &out));
  return out;
}

Result<std::vector<PostgresDatabase>> ServicesClient::ListPostgresDatabases(
    const Context& ctx, std::string_view service) const {
  auto path = postgresPath(service, "/databases");
  if (!path) return path.error();
  // The reply is a bare JSON array, so it decodes straight into the vector without a wrapping
  // record.
  std::vector<PostgresDatabase> out;
  VOSTREL_RETURN_IF_ERROR(client_.get(ctx, *path, &out));
  return out;
}

// An empty owner is accepted: the field is Opt, and no default is filled in here. The name is not
// checked either; it travels in the body, not in the path, so the rules for path segments do not
// apply to it.
Result<PostgresDatabase> ServicesClient::CreatePostgresDatabase(const Context& ctx,
                                                                std::string_view service,
                                                                std::string_view name,
                                                                std::string_view owner) const {
  auto path = postgresPath(service, "/databases");
  if (!path) return path.error();
  CreatePostgresDatabaseInput body{std::string(name), std::string(owner)};
  PostgresDatabase out;
  VOSTREL_RETURN_IF_ERROR(client_.post(ctx, *path, body, &out));
  return out;
}

namespace {
// "/{kind}/{name}" with the name escaped as one segment, and the rest appended.
Result<std::string> Named(std::string_view kind, std::string_view what, std::string_view name,
                          std::string_view rest = "") {
  // The pattern brings its own slash, and what only labels the value for BuildPath without
  // appearing in the path. With kind "/databases", name "a/b" and rest "/extensions" the result is
  // "/databases/a%2Fb/extensions". An empty name, "." or ".." is an error, so a delete cannot end
  // up on the collection or its parent.
  auto seg = BuildPath("/{}", {{what, name}});
  if (!seg) return seg.error();
  return std::string(kind) + *seg + std::string(rest);
}
}  // namespace

Result<> ServicesClient::DeletePostgresDatabase(const Context& ctx, std::string_view service,
                                                std::string_view database) const {
  // The database name is checked before the service, so when both are unusable the error is about
  // the database. The other calls that use Named keep the same order.
  auto suffix = Named("/databases", "database", database);
  if (!suffix) return suffix.error();
  auto path = postgresPath(service, *suffix);
  if (!path) return path.error();
  return client_.delete_(ctx, *path, nullptr);
}

// Takes no lock itself; changeExtension calls it while it holds the key.
Result<PostgresExtensions> ServicesClient::ListPostgresExtensions(const Context& ctx,
                                                                  std::string_view service,
                                                                  std::string_view database) const {
  auto suffix = Named("/databases", "database", database, "/extensions");
  if (!suffix) return suffix.error();
  auto path = postgresPath(service, *suffix);
  if (!path) return path.error();
  PostgresExtensions out;
  VOSTREL_RETURN_IF_ERROR(client_.get(ctx, *path, &out));
  return out;
}

// The list given is the complete wanted set, not an addition to the present one. No lock is taken
// here, because changeExtension calls this while holding the key and would then wait for itself; a
// direct call runs outside that ordering.
Result<PostgresExtensions> ServicesClient::SetPostgresExtensions(
    const Context& ctx, std::string_view service, std::string_view database,
    const std::vector<std::string>& names) const {
  auto suffix = Named("/databases", "database", database, "/extensions");
  if (!suffix) return suffix.error();
  auto path = postgresPath(service, *suffix);
  if (!path) return path.error();
  SetPostgresExtensionsInput body{names};
  PostgresExtensions out;
  VOSTREL_RETURN_IF_ERROR(client_.put(ctx, *path, body, &out));
  return out;
}

// Makes one extension present or absent and leaves the others as listed. If it is already in the
// wanted state, nothing is written and the listing is returned; otherwise the result is the reply
// to the write.
Result<PostgresExtensions> ServicesClient::changeExtension(const Context& ctx,
                                                           std::string_view service,
                                                           std::string_view database,
                                                           std::string_view extension,
                                                           bool enable) const {
  auto suffix = Named("/databases", "database", database, "/extensions");
  if (!suffix) return suffix.error();
  auto path = postgresPath(service, *suffix);
  if (!path) return path.error();
  // The list is read and written whole, so two changes of one database must not interleave.
  // Only this process is covered: another client that writes between our two requests has its
  // change overwritten (or undone), since the platform offers no conditional write.
  const std::string key = client_.baseURL() + *path;
  // The key joins the base URL and the full path, so equal identifiers on two platforms do not
  // block each other, and neither do two databases of one service.
  auto& locks = ExtensionLocks::Get();
  // A failure returns before the guard below exists, so a key that another caller holds is not
  // released by mistake.
  VOSTREL_RETURN_IF_ERROR(locks.Acquire(ctx, key));
  // Releases the key on every way out: a failed read, no change needed, a failed write or success.
  // It keeps a reference to key, which is declared earlier and therefore outlives it.
  struct Unlock {
    ExtensionLocks& locks;
    const std::string& key;
    ~Unlock() { locks.Release(key); }
  } unlock{locks, key};

  auto listing = ListPostgresExtensions(ctx, service, database);
  if (!listing) return listing.error();
  // Entries marked absent must be dropped before the write, since the input has bare names and
  // sending such a name back would ask for it to be installed.
  std::vector<std::string> names = listing->Installed();
  // The match is exact, so a name that differs in letter case counts as another extension.
  const bool present = std::find(names.begin(), names.end(), extension) != names.end();
  // Equal flags mean that there is nothing to do: enabling what is present or disabling what is
  // not. This also keeps an enable from adding a second copy of the name.
  if (enable == present) return listing;
  if (enable) {
    // With a installed and b marked absent, enabling c writes the list a, c.
    names.emplace_back(extension);
  } else {
    // Removes each equal entry, so a name listed twice is gone after one call.
    std::erase(names, std::string(extension));
  }
  // The call finishes before the guard is destroyed, so the next waiter reads the list after this
  // write has been answered.
  return SetPostgresExtensions(ctx, service, database, names);
}

// Enabling an extension that is already installed succeeds after a single read.
Result<PostgresExtensions> ServicesClient::EnablePostgresExtension(
    const Context& ctx, std::string_view service, std::string_view database,
    std::string_view extension) const {
  return changeExtension(ctx, service, database, extension, /*enable=*/true);
}

// Disabling an extension that is not installed is likewise a success, not an error.
Result<PostgresExtensions> ServicesClient::DisablePostgresExtension(
    const Context& ctx, std::string_view service, std::string_view database,
    std::string_view extension) const {
  return changeExtension(ctx, service, database, extension, /*enable=*/false);
}

Result<std::vector<PostgresUser>> ServicesClient::ListPostgresUsers(
    const Context& ctx, std::string_view service) const {
  auto path = postgresPath(service, "/users");
  if (!path) return path.error();
  std::vector<PostgresUser> out;
  VOSTREL_RETURN_IF_ERROR(client_.get(ctx, *path, &out));
  return out;
}

Result<PostgresUser> ServicesClient::CreatePostgresUser(
    const Context& ctx, std::string_view service, std::string_view username, bool replication,
    const std::vector<std::string>& roles) const {
  auto path = postgresPath(service, "/users");
  if (!path) return path.error();
  // Filled by position, so the values must follow the order in which the members of
  // CreatePostgresUserInput are declared.
  CreatePostgresUserInput body{std::string(username), replication, roles};
  PostgresUser out;
  VOSTREL_RETURN_IF_ERROR(client_.post(ctx, *path, body, &out));
  return out;
}

Result<PostgresUser> ServicesClient::UpdatePostgresUserRoles(
    const Context& ctx, std::string_view service, std::string_view username,
    const std::vector<std::string>& roles) const {
  // The user name is part of the path here and gets escaped, whereas CreatePostgresUser sends it
  // in the body.
  auto suffix = Named("/users", "user", username, "/roles");
  if (!suffix) return suffix.error();
  auto path = postgresPath(service, *suffix);
  if (!path) return path.error();
  UpdatePostgresUserRolesInput body;
  // An empty list is not copied, so InRoles keeps the default of its type; the request is still
  // sent.
  if (!roles.empty()) body.InRoles = roles;
  PostgresUser out;
  VOSTREL_RETURN_IF_ERROR(client_.patch(ctx, *path, body, &out));
  return out;
}

// The caller supplies no password. What the reply carries comes back in the PostgresUser, whose
// password field is Opt, so check for it before use.
Result<PostgresUser> ServicesClient::RotatePostgresUserPassword(const Context& ctx,
                                                                std::string_view service,
                                                                std::string_view username) const {
  auto suffix = Named("/users", "user", username, "/rotate-password");
  if (!suffix) return suffix.error();
  auto path = postgresPath(service, *suffix);
  if (!path) return path.error();
  PostgresUser out;
  VOSTREL_RETURN_IF_ERROR(client_.post(ctx, *path, nullptr, &out));
  return out;
}

// Named rejects an empty user name, so the request cannot go to "/users" itself.
Result<> ServicesClient::DeletePostgresUser(const Context& ctx, std::string_view service,
                                            std::string_view username) const {
  auto suffix = Named("/users", "user", username);
  if (!suffix) return suffix.error();
  auto path = postgresPath(service, *suffix);
  if (!path) return path.error();
  return client_.delete_(ctx, *path, nullptr);
}

// Builds on servicePath, since the MySQL route is not under "/postgres". The input may carry an
// access key pair, which travels in the request body.
Result<> ServicesClient::ConfigureMySQLBackup(const Context& ctx, std::string_view service,
                                              const MySQLBackupInput& input) const {
  auto path = servicePath(service);
  if (!path) return path.error();
  return client_.put(ctx, *path + "/mysql/backup", input, nullptr);
}

// Each call posts a new request and nothing is cached here; callers that reuse the token must
// watch the expirationTimestamp in its status.
Result<ExecCredential> ServicesClient::CreateClusterToken(const Context& ctx,
                                                          std::string_view service) const {
  auto path = servicePath(service);
  if (!path) return path.error();
  ExecCredential out;
  VOSTREL_RETURN_IF_ERROR(client_.post(ctx, *path + "/kubernetes/token", nullptr, &out));
  return out;
}

// The kubeconfig is returned as unparsed bytes inside a Secret, because it can hold credentials
// for the cluster.
Result<Secret> ServicesClient::GetClusterKubeconfig(const Context& ctx,
                                                    std::string_view service) const {
  auto path = servicePath(service);
  if (!path) return path.error();
  auto raw = client_.getRaw(ctx, *path + "/kubernetes/kubeconfig");
  if (!raw) return raw.error();
  // The Secret must be built before the wipe, or it would take its content from a cleared buffer.
  Secret out(std::span<const uint8_t>(raw->data(), raw->size()));
  // Clears the plain reply buffer before it is freed, so that the kubeconfig does not linger in
  // released memory.
  Wipe(std::span<uint8_t>(raw->data(), raw->size()));
  return out;
}

}  // namespace vostrel::cloud
