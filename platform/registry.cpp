// The registry's public calls over whichever store is open: names folded and
// paths parsed once, sessions and transactions nested per thread, each call one
// transaction of the store. The stores themselves (SQLite file, PostgreSQL
// database) are RegBackends in registry_sqlite.cpp and registry_pg.cpp.
#include "platform/registry.h"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/registry_store.h"

namespace {

constexpr const char* kDatabaseSchemes[] = {"postgresql://", "postgres://"};

struct Store {
  std::mutex mutex;
  const RegBackend* backend = nullptr;  // null while closed
  std::string location;
  std::string display;      // the location without a password
  bool inherited = false;   // open in the parent of a fork(): this process must not use it
};

Store& TheStore() {
  static Store* store = new Store;  // never destroyed: threads may outlive main
  return *store;
}

// fork() waits for a registry call in progress, so the child's mutex is free; the
// child then knows its copy of the connection is not its own.
void LockBeforeFork() {
  Store& s = TheStore();
  s.mutex.lock();
  if (s.backend && s.backend->prepareFork) s.backend->prepareFork();
}
void UnlockInParent() {
  Store& s = TheStore();
  if (s.backend && s.backend->parentAfterFork) s.backend->parentAfterFork();
  s.mutex.unlock();
}
void UnlockInChild() {
  Store& s = TheStore();
  if (s.backend) {
    s.inherited = true;
    if (s.backend->childAfterFork) s.backend->childAfterFork();
  }
  s.mutex.unlock();
}

void WatchForks() {
  static std::once_flag once;
  std::call_once(once, [] { pthread_atfork(LockBeforeFork, UnlockInParent, UnlockInChild); });
}

thread_local std::string tLastError;
thread_local uint64_t tUnreachable = 0;
std::atomic<RegEventHook> gEventHook{nullptr};

bool StoreUsable(const Store& s) { return s.backend != nullptr && !s.inherited; }

int FailNotOpen() { return RegFail(kErrInvalidHandle, "the registry store is not open"); }

// Sets the thread's error from a result and turns it into the bool of the API.
bool Finish(int err) {
  SetLastWinError(err);
  if (err == 0) tLastError.clear();
  return err == 0;
}

bool HasForbiddenByte(const std::string& name) {
  for (char c : name) {
    if (c == '\0' || c == '\r' || c == '\n') return true;
  }
  return false;
}

void FoldInPlace(std::string& s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
}

// True when `key` starts with `prefix` (any case) followed by '\\' or its end.
size_t HivePrefixLength(const std::string& key, const char* prefix) {
  size_t n = std::strlen(prefix);
  if (key.size() < n) return 0;
  for (size_t i = 0; i < n; ++i) {
    char c = key[i];
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    if (c != prefix[i]) return 0;
  }
  if (key.size() == n) return n;
  return key[n] == '\\' ? n + 1 : 0;
}

// RegParseKeyPath's fold alone, into a reused buffer.
int FoldKeyPath(const std::string& key, std::string& fold) {
  fold.clear();
  size_t i = HivePrefixLength(key, "HKEY_LOCAL_MACHINE");
  if (i == 0) i = HivePrefixLength(key, "HKLM");
  bool pendingSeparator = false;
  for (; i < key.size(); ++i) {
    char c = key[i];
    if (c == '\\') {
      pendingSeparator = !fold.empty();
      continue;
    }
    if (c == '\0' || c == '\r' || c == '\n')
      return RegFail(kErrInvalidName, "registry key name holds a line break or zero byte");
    if (pendingSeparator) fold += '\\';
    pendingSeparator = false;
    fold += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
  }
  return 0;
}

const RegBackend& Backend() { return *TheStore().backend; }

bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return a == b;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

// ---- errors, names and paths ----

int RegFail(int err, const std::string& text) {
  tLastError = text;
  return err;
}

int RegFailUnreachable(int err, const std::string& text) {
  ++tUnreachable;
  return RegFail(err, text);
}

std::string RegLastErrorText() { return tLastError; }

uint64_t RegUnreachableFailures() { return tUnreachable; }

void RegSetEventHook(RegEventHook hook) { gEventHook = hook; }

void RegReportEvent(const std::string& text) {
  if (RegEventHook hook = gEventHook.load()) {
    hook(text);
  } else {
    std::string line = text + "\n";
    (void)!::write(2, line.data(), line.size());
  }
}

std::string RegFoldName(const std::string& name) {
  std::string out = name;
  FoldInPlace(out);
  return out;
}

int RegCheckValueName(const std::string& name) {
  if (HasForbiddenByte(name))
    return RegFail(kErrInvalidName, "registry value name holds a line break or zero byte");
  return 0;
}

int RegParseKeyPath(const std::string& key, RegKeyPath& out) {
  out.parts.clear();
  out.fold.clear();
  size_t start = HivePrefixLength(key, "HKEY_LOCAL_MACHINE");
  if (start == 0) start = HivePrefixLength(key, "HKLM");
  size_t i = start;
  while (i <= key.size()) {
    size_t end = key.find('\\', i);
    if (end == std::string::npos) end = key.size();
    if (end > i) {
      std::string part = key.substr(i, end - i);
      if (HasForbiddenByte(part))
        return RegFail(kErrInvalidName, "registry key name holds a line break or zero byte");
      if (!out.fold.empty()) out.fold += '\\';
      out.fold += RegFoldName(part);
      out.parts.push_back(std::move(part));
    }
    i = end + 1;
  }
  return 0;
}

std::string RegJoinKeyPath(const RegKeyPath& path) {
  std::string out;
  for (const std::string& p : path.parts) {
    if (!out.empty()) out += '\\';
    out += p;
  }
  return out;
}

bool RegLocationIsDatabase(const std::string& location) {
  for (const char* scheme : kDatabaseSchemes) {
    if (location.compare(0, std::strlen(scheme), scheme) == 0) return true;
  }
  return false;
}

bool RegLocationExists(const std::string& location) {
  return RegLocationIsDatabase(location) || FileExists(location);
}

std::string RegDisplayLocation(const std::string& location) {
  if (!RegLocationIsDatabase(location)) return location;
  // postgresql://user:secret@host/db -> postgresql://user@host/db; a password
  // given as a query parameter is cut the same way.
  std::string out = location;
  size_t start = out.find("://") + 3;
  size_t at = out.find('@', start);
  size_t slash = out.find('/', start);
  if (at != std::string::npos && (slash == std::string::npos || at < slash)) {
    size_t colon = out.find(':', start);
    if (colon != std::string::npos && colon < at) out.erase(colon, at - colon);
  }
  for (const char* word : {"?password=", "&password="}) {
    size_t p = out.find(word);
    if (p == std::string::npos) continue;
    size_t end = out.find('&', p + 1);
    out.erase(p + 1, (end == std::string::npos ? out.size() : end + 1) - (p + 1));
    if (!out.empty() && (out.back() == '&' || out.back() == '?')) out.pop_back();
  }
  return out;
}

// ---- the store and its sessions ----

std::mutex& RegStoreMutex() { return TheStore().mutex; }

bool RegStoreUsableLocked() { return StoreUsable(TheStore()); }

const std::string& RegStoreDisplayName() { return TheStore().display; }

// The RegTransaction of this thread, if any: its depth, the begin error every
// joined call reports, and whether a nested part gave up.
thread_local int tTxDepth = 0;
thread_local int tTxError = 0;
thread_local bool tTxDoomed = false;
thread_local std::unique_lock<std::mutex>* tTxLock = nullptr;

bool RegInTransaction() { return tTxDepth > 0; }

RegSession::RegSession(bool write) {
  if (tTxDepth > 0) {
    joined_ = true;
    error_ = tTxError;
    return;
  }
  lock_ = std::unique_lock<std::mutex>(TheStore().mutex);
  if (!StoreUsable(TheStore())) {
    error_ = FailNotOpen();
    return;
  }
  error_ = Backend().begin(write);
  open_ = error_ == 0;
}

RegSession::~RegSession() {
  if (open_) Backend().rollback();
}

int RegSession::Commit() {
  if (joined_) return error_;
  if (!open_) return error_ ? error_ : FailNotOpen();
  int err = Backend().commit();
  if (err == 0) open_ = false;
  return err;
}

RegTransaction::RegTransaction() {
  if (tTxDepth++ > 0) {
    error_ = tTxError;
    return;
  }
  outer_ = true;
  tTxDoomed = false;
  tTxLock = new std::unique_lock<std::mutex>(TheStore().mutex);
  if (!StoreUsable(TheStore()))
    error_ = FailNotOpen();
  else
    error_ = Backend().begin(true);
  tTxError = error_;
  SetLastWinError(error_);
}

RegTransaction::~RegTransaction() {
  if (!done_) {
    if (!outer_) tTxDoomed = true;
  }
  --tTxDepth;
  if (!outer_) return;
  if (!done_ && error_ == 0) Backend().rollback();
  delete tTxLock;
  tTxLock = nullptr;
  tTxError = 0;
  tTxDoomed = false;
}

bool RegTransaction::Commit() {
  if (done_) return true;
  if (error_) return Finish(error_);
  if (!outer_) {
    done_ = true;
    return Finish(0);
  }
  if (tTxDoomed) {
    Backend().rollback();
    done_ = true;  // rolled back already
    return Finish(RegFail(kErrGenFailure, "a part of the registry transaction failed"));
  }
  int err = Backend().commit();
  if (err != 0) return Finish(err);  // the destructor rolls back
  done_ = true;
  return Finish(0);
}

// ---- the store operations, on the open backend ----

int RegStoreFindKey(const RegKeyPath& path, int64_t& id) {
  if (path.parts.empty()) {
    id = Backend().rootId();
    return 0;
  }
  return Backend().findKey(path.fold, id, nullptr);
}

int RegStoreStoredPath(const RegKeyPath& path, std::string& display) {
  display.clear();
  std::string fold;
  for (const std::string& part : path.parts) {
    if (!fold.empty()) fold += '\\';
    fold += RegFoldName(part);
    int64_t id = 0;
    std::string name;
    if (int err = Backend().findKey(fold, id, &name)) return err;
    if (id == 0) return RegFail(kErrFileNotFound, "registry key not found: " + RegJoinKeyPath(path));
    if (!display.empty()) display += '\\';
    display += name;
  }
  return 0;
}

int RegStoreCreateKey(const RegKeyPath& path, int64_t& id) {
  if (int err = RegStoreFindKey(path, id)) return err;
  if (id != 0) return 0;
  int64_t parent = Backend().rootId();
  std::string fold;
  for (const std::string& part : path.parts) {
    if (!fold.empty()) fold += '\\';
    fold += RegFoldName(part);
    int64_t found = 0;
    if (int err = Backend().findKey(fold, found, nullptr)) return err;
    if (found == 0) {
      if (int err = Backend().insertKey(parent, part, fold, found)) return err;
    }
    parent = found;
  }
  id = parent;
  return 0;
}

int RegStoreDeleteTree(const RegKeyPath& path) {
  if (path.parts.empty())
    return RegFail(kErrAccessDenied, "HKEY_LOCAL_MACHINE itself cannot be deleted");
  int64_t id = 0;
  if (int err = RegStoreFindKey(path, id)) return err;
  if (id == 0) return RegFail(kErrFileNotFound, "registry key not found: " + RegJoinKeyPath(path));
  return Backend().deleteTree(path.fold);
}

int RegStoreSetValue(int64_t keyId, const std::string& name, uint32_t type,
                     const std::string& data) {
  if (int err = RegCheckValueName(name)) return err;
  return Backend().setValue(keyId, name, RegFoldName(name), type, data);
}

int RegStoreDeleteValue(int64_t keyId, const std::string& name) {
  bool found = false;
  if (int err = Backend().deleteValue(keyId, RegFoldName(name), found)) return err;
  if (!found) return RegFail(kErrFileNotFound, "registry value not found: " + name);
  return 0;
}

int RegStoreListKeys(int64_t keyId, std::vector<RegChildKey>& keys) {
  keys.clear();
  return Backend().listKeys(keyId, keys);
}

int RegStoreListValues(int64_t keyId, std::vector<RegValue>& values) {
  values.clear();
  return Backend().listValues(keyId, 0, SIZE_MAX, values);
}

// ---- the public calls ----

namespace {

// Looks up an existing key for a public call: 0 with the id, 2 when missing.
int LookUpKey(const std::string& key, int64_t& id) {
  RegKeyPath path;
  if (int err = RegParseKeyPath(key, path)) return err;
  if (int err = RegStoreFindKey(path, id)) return err;
  if (id == 0) return RegFail(kErrFileNotFound, "registry key not found: " + key);
  return 0;
}

bool OpenStore(const std::string& location, bool create, std::string& why) {
  WatchForks();
  Store& s = TheStore();
  std::lock_guard<std::mutex> lock(s.mutex);
  const RegBackend* backend =
      RegLocationIsDatabase(location) ? &kRegPgBackend : &kRegSqliteBackend;
  if (s.backend == &kRegSqliteBackend && s.inherited && backend == &kRegSqliteBackend &&
      SameFile(s.location, location)) {
    // SQLite keeps its file locks per process in memory a child inherited: a new
    // connection here would believe it holds the parent's locks, and the parent's
    // close could then checkpoint and remove the WAL under the child.
    why = "registry " + location + ": opened before fork(); a child must exec or open it "
          "only after the fork";
    return Finish(RegFail(kErrInvalidHandle, why));
  }
  if (s.backend) s.backend->close(s.inherited);
  s.backend = nullptr;
  s.inherited = false;
  s.location = location;
  s.display = RegDisplayLocation(location);
  if (location.empty()) {
    why = "no registry file given";
    return Finish(RegFail(kErrInvalidParameter, why));
  }
  if (int err = backend->open(location, create, why)) return Finish(RegFail(err, why));
  s.backend = backend;
  return Finish(0);
}

}  // namespace

bool RegOpenStore(const std::string& path, std::string& why) {
  return OpenStore(path, true, why);
}

bool RegOpenExistingStore(const std::string& path, std::string& why) {
  return OpenStore(path, false, why);
}

void RegCloseStore() {
  Store& s = TheStore();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.backend) s.backend->close(s.inherited);
  s.backend = nullptr;
  s.inherited = false;
}

bool RegStoreOpen() {
  Store& s = TheStore();
  if (tTxDepth > 0) return StoreUsable(s);  // this thread holds the mutex already
  std::lock_guard<std::mutex> lock(s.mutex);
  return StoreUsable(s);
}

const std::string& RegStorePath() { return TheStore().location; }

const char* RegStoreKind() {
  const RegBackend* b = TheStore().backend;
  return b ? b->kind : "";
}

bool RegKeyExists(const std::string& key) {
  RegSession session(false);
  if (session.error()) return Finish(session.error());
  int64_t id = 0;
  return Finish(LookUpKey(key, id));
}

bool RegStoredKeyPath(const std::string& key, std::string& stored) {
  stored.clear();
  RegKeyPath path;
  if (int err = RegParseKeyPath(key, path)) return Finish(err);
  RegSession session(false);
  if (session.error()) return Finish(session.error());
  if (int err = RegStoreStoredPath(path, stored)) return Finish(err);
  return Finish(session.Commit());
}

bool RegCreateKey(const std::string& key) {
  RegKeyPath path;
  if (int err = RegParseKeyPath(key, path)) return Finish(err);
  RegSession session(true);
  if (session.error()) return Finish(session.error());
  int64_t id = 0;
  if (int err = RegStoreCreateKey(path, id)) return Finish(err);
  return Finish(session.Commit());
}

bool RegDeleteKeyTree(const std::string& key) {
  RegKeyPath path;
  if (int err = RegParseKeyPath(key, path)) return Finish(err);
  RegSession session(true);
  if (session.error()) return Finish(session.error());
  if (int err = RegStoreDeleteTree(path)) return Finish(err);
  return Finish(session.Commit());
}

bool RegEnumKeys(const std::string& key, std::vector<std::string>& names) {
  names.clear();
  RegSession session(false);
  if (session.error()) return Finish(session.error());
  int64_t id = 0;
  if (int err = LookUpKey(key, id)) return Finish(err);
  std::vector<RegChildKey> keys;
  if (int err = RegStoreListKeys(id, keys)) return Finish(err);
  for (RegChildKey& k : keys) names.push_back(std::move(k.name));
  return Finish(session.Commit());
}

namespace {

// The reads by path: inside this thread's transaction through its session (the
// mutex is held), otherwise straight to the backend, which may answer from its
// cache. The folds go into reused buffers: this is the hot path of the server.
template <typename Read>
int ReadByPath(const std::string& key, Read read) {
  thread_local std::string keyFold;
  if (int err = FoldKeyPath(key, keyFold)) return err;
  if (tTxDepth > 0) {
    if (tTxError) return tTxError;
    if (!StoreUsable(TheStore())) return FailNotOpen();
    return read(keyFold, true);
  }
  const RegBackend* b = TheStore().backend;
  if (!b) return FailNotOpen();
  return read(keyFold, false);
}

}  // namespace

bool RegQueryValue(const std::string& key, const std::string& name, RegValue& out) {
  thread_local std::string nameFold;
  nameFold.assign(name);
  FoldInPlace(nameFold);
  int err = ReadByPath(key, [&](const std::string& keyFold, bool locked) {
    int e = Backend().queryValue(keyFold, nameFold, out, locked);
    if (e == kErrFileNotFound) e = RegFail(e, "registry value not found: " + key + " " + name);
    return e;
  });
  return Finish(err);
}

bool RegSetValue(const std::string& key, const std::string& name, uint32_t type,
                 const std::string& data) {
  RegKeyPath path;
  if (int err = RegParseKeyPath(key, path)) return Finish(err);
  if (int err = RegCheckValueName(name)) return Finish(err);
  RegSession session(true);
  if (session.error()) return Finish(session.error());
  int64_t id = 0;
  if (int err = RegStoreCreateKey(path, id)) return Finish(err);
  if (int err = RegStoreSetValue(id, name, type, data)) return Finish(err);
  return Finish(session.Commit());
}

bool RegDeleteValue(const std::string& key, const std::string& name) {
  RegSession session(true);
  if (session.error()) return Finish(session.error());
  int64_t id = 0;
  if (int err = LookUpKey(key, id)) return Finish(err);
  if (int err = RegStoreDeleteValue(id, name)) return Finish(err);
  return Finish(session.Commit());
}

bool RegEnumValues(const std::string& key, std::vector<RegValue>& values) {
  return RegEnumValuesAfter(key, 0, SIZE_MAX, values);
}

bool RegEnumValuesAfter(const std::string& key, uint64_t after, size_t limit,
                        std::vector<RegValue>& values) {
  values.clear();
  int err = ReadByPath(key, [&](const std::string& keyFold, bool locked) {
    int e = Backend().enumValues(keyFold, after, limit, values, locked);
    if (e == kErrFileNotFound) e = RegFail(e, "registry key not found: " + key);
    return e;
  });
  return Finish(err);
}

bool RegNamedLocksInDatabase() {
  Store& s = TheStore();
  if (tTxDepth > 0) return StoreUsable(s) && s.backend == &kRegPgBackend;  // held already
  std::lock_guard<std::mutex> lock(s.mutex);
  return StoreUsable(s) && s.backend == &kRegPgBackend;
}

bool RegStoreReachable() {
  Store& s = TheStore();
  const RegBackend* b = s.backend;
  if (!b) return false;
  return b->reachable == nullptr || b->reachable();
}

void RegUseReadCache(bool on) {
  Store& s = TheStore();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (StoreUsable(s) && s.backend->useCache) s.backend->useCache(on);
}
