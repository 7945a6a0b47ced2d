#pragma once
// Managed databases and clusters: the database records a service carries and creates with, and
// the records of the Postgres, MySQL and Kubernetes calls (methods of ServicesClient, in
// service.h). Passwords, connection URLs, secret access keys, cluster tokens and kubeconfig files
// are held as Secret.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/secret.h"
#include "cloud/record.h"

namespace vostrel::cloud {

// --- Creation records ---------------------------------------------------------------------------

struct PostgresRestoreFromServiceInput {
  std::string SvcSlug{};
  std::string BackupID{};    // optional
  std::string TargetTime{};  // optional
};
const FieldList<PostgresRestoreFromServiceInput>& FieldsOf(const PostgresRestoreFromServiceInput*);

struct PostgresInput {
  uint64_t StorageGB = 0;  // optional, as are the rest
  std::string Mode{};
  std::optional<PostgresRestoreFromServiceInput> RestoreFromService{};
};
const FieldList<PostgresInput>& FieldsOf(const PostgresInput*);

struct MySQLRestoreInput {
  std::string Path{};
  std::string BucketSvcSlug{};  // optional, as are the rest
  std::string BucketName{};
  std::string EndpointURL{};
  std::string Region{};
  std::string AccessKeyID{};
  Secret SecretAccessKey{};
};
const FieldList<MySQLRestoreInput>& FieldsOf(const MySQLRestoreInput*);

struct MySQLInput {
  uint64_t StorageGB = 0;  // optional, as are the rest
  int64_t Instances = 0;
  int64_t RouterInstances = 0;
  std::string Version{};
  std::optional<MySQLRestoreInput> Restore{};
};
const FieldList<MySQLInput>& FieldsOf(const MySQLInput*);

// --- Records inside a service -------------------------------------------------------------------

struct PostgresConnectionInfo {
  std::string User{};
  Secret Password{};
  Secret ConnectionURL{};  // holds the password too
};
const FieldList<PostgresConnectionInfo>& FieldsOf(const PostgresConnectionInfo*);
using MySQLConnectionInfo = PostgresConnectionInfo;

struct PostgresConfig {
  std::string Image{};
  std::string Tag{};
  uint64_t StorageGB = 0;  // optional
  PostgresConnectionInfo ConnectionInfo{};
  std::map<std::string, std::string> Parameters{};  // optional
};
const FieldList<PostgresConfig>& FieldsOf(const PostgresConfig*);

using MySQLBackupFrequency = std::string;

// Where backups go. The access keys never come back, only whether they are set.
struct MySQLBackupConfig {
  MySQLBackupFrequency Frequency{};  // optional, as are the texts
  std::string BucketSvcSlug{};
  std::string DestinationPath{};
  std::string EndpointURL{};
  std::string Region{};
  bool HasCredentials = false;
};
const FieldList<MySQLBackupConfig>& FieldsOf(const MySQLBackupConfig*);

struct MySQLRestoreConfig {
  std::string BucketName{};  // optional, as are the texts
  std::string Path{};
  std::string BucketSvcSlug{};
  std::string EndpointURL{};
  std::string Region{};
  bool HasCredentials = false;
};
const FieldList<MySQLRestoreConfig>& FieldsOf(const MySQLRestoreConfig*);

struct MySQLConfig {
  uint64_t StorageGB = 0;  // optional
  int64_t Instances = 0;
  int64_t RouterInstances = 0;
  std::string Version{};
  std::optional<MySQLConnectionInfo> ConnectionInfo{};  // optional, as are the two below
  std::optional<MySQLBackupConfig> Backup{};
  std::optional<MySQLRestoreConfig> Restore{};
};
const FieldList<MySQLConfig>& FieldsOf(const MySQLConfig*);

// --- Records of the calls -----------------------------------------------------------------------

struct BackupRun {
  std::string Name{};
  std::string BackupID{};  // optional, as are the rest
  std::string Method{};
  std::string Phase{};
  std::string Error{};
  std::optional<TimePoint> StartedAt{};
  std::optional<TimePoint> StoppedAt{};
};
const FieldList<BackupRun>& FieldsOf(const BackupRun*);

struct PostgresParameters {
  std::map<std::string, std::string> Parameters{};
  std::vector<std::string> Supported{};  // optional
};
const FieldList<PostgresParameters>& FieldsOf(const PostgresParameters*);

struct UpdatePostgresParametersInput {
  std::map<std::string, std::string> Parameters{};
};
const FieldList<UpdatePostgresParametersInput>& FieldsOf(const UpdatePostgresParametersInput*);

// An extension of one database; an `ensure` of kExtensionAbsent does not count as installed.
struct PostgresExtension {
  std::string Name{};
  std::string Ensure{};
};
const FieldList<PostgresExtension>& FieldsOf(const PostgresExtension*);

inline constexpr std::string_view kExtensionAbsent = "absent";

struct PostgresExtensions {
  std::vector<PostgresExtension> Extensions{};
  std::vector<std::string> Supported{};  // optional

  // The names of the extensions whose `ensure` is not "absent", in listed order.
  std::vector<std::string> Installed() const;
};
const FieldList<PostgresExtensions>& FieldsOf(const PostgresExtensions*);

struct SetPostgresExtensionsInput {
  std::vector<std::string> Extensions{};  // [] when empty, never null
};
const FieldList<SetPostgresExtensionsInput>& FieldsOf(const SetPostgresExtensionsInput*);

struct PostgresDatabase {
  std::string Name{};
  std::string Owner{};
  std::vector<PostgresExtension> Extensions{};  // optional
};
const FieldList<PostgresDatabase>& FieldsOf(const PostgresDatabase*);

struct CreatePostgresDatabaseInput {
  std::string Name{};
  std::string Owner{};  // optional
};
const FieldList<CreatePostgresDatabaseInput>& FieldsOf(const CreatePostgresDatabaseInput*);

struct PostgresUser {
  std::string Username{};
  Secret Password{};       // optional
  Secret ConnectionURL{};  // optional; key "conn_url"
  bool Replication = false;
  std::vector<std::string> InRoles{};  // optional
};
const FieldList<PostgresUser>& FieldsOf(const PostgresUser*);

struct CreatePostgresUserInput {
  std::string Username{};
  bool Replication = false;            // optional
  std::vector<std::string> InRoles{};  // optional
};
const FieldList<CreatePostgresUserInput>& FieldsOf(const CreatePostgresUserInput*);

struct UpdatePostgresUserRolesInput {
  std::optional<std::vector<std::string>> InRoles{};  // null when none
};
const FieldList<UpdatePostgresUserRolesInput>& FieldsOf(const UpdatePostgresUserRolesInput*);

struct MySQLBackupInput {
  MySQLBackupFrequency Frequency{};
  std::string BucketSvcSlug{};  // optional, as are the rest
  std::string BucketName{};
  std::string EndpointURL{};
  std::string Region{};
  std::string AccessKeyID{};
  Secret SecretAccessKey{};
};
const FieldList<MySQLBackupInput>& FieldsOf(const MySQLBackupInput*);

// A Kubernetes client-authentication exec credential (keys in lower camel case).
struct ExecCredentialStatus {
  Secret Token{};
  TimePoint ExpirationTimestamp{};
};
const FieldList<ExecCredentialStatus>& FieldsOf(const ExecCredentialStatus*);

struct ExecCredential {
  std::string Kind{};
  std::string APIVersion{};
  ExecCredentialStatus Status{};
};
const FieldList<ExecCredential>& FieldsOf(const ExecCredential*);

}  // namespace vostrel::cloud
