// The Secret Service keyring (through libsecret): one generic item per service and account in
// the default collection. Every operation talks to the service over D-Bus; nothing is kept here
// and nothing is ever written to a file instead.
#include <libsecret/secret.h>

#include <string>

#include "base/format.h"
#include "bridge/internal/secret/secret.h"

namespace vostrel::bridge::secret {

namespace {

constexpr const char* kLabel = "Zav bridge device store";

const SecretSchema* Schema() {
  static const SecretSchema* schema = [] {
    auto* s = new SecretSchema{};
    s->name = "org.vostrel.LocalAgent.Secret";
    s->flags = SECRET_SCHEMA_NONE;
    s->attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s->attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return schema;
}

// Takes ownership of the GError.
Error FromGError(GError* err) {
  std::string text = err && err->message ? err->message : "unknown Secret Service failure";
  if (err) g_error_free(err);
  return Error(std::move(text));
}

// The attributes of the item for one account, freed when it goes out of scope.
class Attributes {
 public:
  Attributes(const std::string& service, std::string_view account)
      : account_(account),
        table_(secret_attributes_build(Schema(), "service", service.c_str(), "account",
                                       account_.c_str(), nullptr)) {}
  ~Attributes() {
    if (table_) g_hash_table_unref(table_);
  }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
  GHashTable* get() const { return table_; }

 private:
  std::string account_;
  GHashTable* table_;
};

// The connection to the Secret Service, or its error.
Result<SecretService*> Connect() {
  GError* err = nullptr;
  SecretService* svc = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &err);
  if (!svc) return FromGError(err);
  return svc;
}

class SecretServiceKeyring : public Keyring {
 public:
  explicit SecretServiceKeyring(std::string service) : service_(std::move(service)) {}

  Result<> Delete(std::string_view account) override {
    auto svc = Connect();
    if (!svc) return Errorf("%w: %w", ErrDelete, svc.error());
    Attributes attrs(service_, account);
    GError* err = nullptr;
    // FALSE without an error: nothing matched, which counts as deleted.
    secret_service_clear_sync(*svc, Schema(), attrs.get(), nullptr, &err);
    g_object_unref(*svc);
    if (err) return Errorf("%w: %w", ErrDelete, FromGError(err));
    return Ok();
  }

  Result<Secret> Load(std::string_view account) override {
    auto svc = Connect();
    if (!svc) return Errorf("%w: %w", ErrRead, svc.error());
    Attributes attrs(service_, account);
    GError* err = nullptr;
    SecretValue* value = secret_service_lookup_sync(*svc, Schema(), attrs.get(), nullptr, &err);
    g_object_unref(*svc);
    if (err) {
      if (value) secret_value_unref(value);
      return Errorf("%w: %w", ErrRead, FromGError(err));
    }
    if (!value) return ErrNothingStored;
    gsize size = 0;
    const gchar* data = secret_value_get(value, &size);
    Secret out(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data), size));
    secret_value_unref(value);
    return out;
  }

  Result<> Save(std::string_view account, const Secret& value) override {
    auto svc = Connect();
    if (!svc) return Errorf("%w: %w", ErrWrite, svc.error());
    Attributes attrs(service_, account);
    const gchar* data = value.empty() ? "" : reinterpret_cast<const gchar*>(value.data());
    SecretValue* v = secret_value_new(data, static_cast<gssize>(value.size()), "text/plain");
    GError* err = nullptr;
    // The service replaces an item with the same attributes instead of adding a second one.
    gboolean ok = secret_service_store_sync(*svc, Schema(), attrs.get(), SECRET_COLLECTION_DEFAULT,
                                            kLabel, v, nullptr, &err);
    secret_value_unref(v);
    g_object_unref(*svc);
    if (!ok || err) return Errorf("%w: %w", ErrWrite, FromGError(err));
    return Ok();
  }

 private:
  const std::string service_;
};

}  // namespace

std::unique_ptr<Keyring> SystemFor(std::string_view /*folder*/, std::string_view service) {
  return std::make_unique<SecretServiceKeyring>(std::string(service));
}

}  // namespace vostrel::bridge::secret
