// The store's sealed passwords: choosing the sealing key for a store, sealing the clear passwords that earlier
// versions left, and the two repositories that hold passwords (connections and the SMTP settings).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "domain/connection.hpp"
#include "sealing/sealing.hpp"
#include "store/store.hpp"

namespace cvx::store {

// The sealing key for this migrated store, from CVX_SEALING_KEY or the key file in `folder`. The key file is
// created only when the store holds no sealed value: a fresh key would leave existing ones unreadable.
Result<sealing::Key> loadSealingKey(Store& store, const std::string& folder);

// Seals, in one transaction, the clear passwords that earlier versions stored in the password columns of
// connections and model tables. A value that opens stays; a value that does not open and has no sealed
// shape is sealed in place; a sealed-shaped value that does not open is left (its reads fail). One local
// WARN gives the counts. Runs once at start, after Migrate.
Result<void> sealLegacyPasswords(Store& store, const sealing::Key& key);

// Saved connections. Passwords leave the repository only through GetForConnect.
class ConnectionRepository {
 public:
  ConnectionRepository(std::shared_ptr<Store> store, sealing::Key key) : store_(std::move(store)), key_(key) {}

  // The stored connection with its new id, times and revision 1; both password fields empty.
  Result<domain::Connection> Create(const Context& ctx, domain::Connection c);
  // Both password fields empty. "connections: not found: %s" for an unknown id.
  Result<domain::Connection> GetByID(const Context& ctx, const std::string& id);
  // The connection with both passwords opened, for code that connects to its engine.
  Result<domain::Connection> GetForConnect(const Context& ctx, const std::string& id);
  // Every connection by name (byte order), password fields empty.
  Result<std::vector<domain::Connection>> List(const Context& ctx);
  // Rewrites the row and raises its revision. An empty password field keeps the stored value (unopened);
  // a set one replaces it.
  Result<void> Update(const Context& ctx, domain::Connection c);
  Result<void> Delete(const Context& ctx, const std::string& id);

 private:
  // The row as stored, passwords still sealed.
  Result<domain::Connection> sealed(const Context& ctx, const std::string& id);
  std::shared_ptr<Store> store_;
  sealing::Key key_;
};

// The SMTP settings as they are shown: never the password, only whether one is stored.
struct SMTPSettings {
  domain::SMTPConfig Config;  // Password always empty
  bool PasswordStored = false;
};

// What a save does with the stored SMTP password.
enum class SMTPPassword {
  Keep,   // leaves the stored password as it is
  Set,    // stores Config.Password (an empty one clears it)
  Clear,  // removes the stored password
};

class ConfigRepository {
 public:
  ConfigRepository(std::shared_ptr<Store> store, sealing::Key key) : store_(std::move(store)), key_(key) {}

  // The defaults (security type "none") when nothing is stored. A stored password that does not open
  // fails the read ("config: decrypt smtp password: %w").
  Result<SMTPSettings> GetSMTP(const Context& ctx);
  Result<void> SaveSMTP(const Context& ctx, domain::SMTPConfig config, SMTPPassword password);

 private:
  std::shared_ptr<Store> store_;
  sealing::Key key_;
};

}  // namespace cvx::store
