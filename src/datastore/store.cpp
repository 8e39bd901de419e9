#include "datastore/store.h"

namespace datastore {

std::string ShownDB(const std::string& db) {
  auto scheme = db.find("://");
  if (scheme == std::string::npos) return db;
  auto host_start = scheme + 3;
  auto at = db.find('@', host_start);
  auto slash = db.find('/', host_start);
  if (at == std::string::npos || (slash != std::string::npos && slash < at)) {
    // No user information; a password may still come as a parameter.
    auto pw = db.find("password=");
    if (pw == std::string::npos) return db;
    auto end = db.find('&', pw);
    return db.substr(0, pw) + "password=xxxxx" + (end == std::string::npos ? "" : db.substr(end));
  }
  auto colon = db.find(':', host_start);
  if (colon == std::string::npos || colon > at) return db;
  return db.substr(0, colon + 1) + "xxxxx" + db.substr(at);
}

platform::Result<std::unique_ptr<Store>> OpenStore(const std::string& db) {
  if (db.starts_with("postgresql://") || db.starts_with("postgres://")) return OpenPostgreSQL(db);
  return OpenSQLite(db);
}

}  // namespace datastore
