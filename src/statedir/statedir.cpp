/*
 * Checks the state directory, then turns a layout of top-level files into users/0 by way of a
 * staging directory. prepareState runs both stages in that order, so the migration touches only a
 * root that has passed the checks. migrateLegacy surveys the disk before it creates or moves
 * anything, and what an interrupted run leaves in staging is picked up by the next call. An
 * existing users/0 is the sole mark that the work is done.
 */
#include "statedir/statedir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "base/file.h"
#include "store/store.h"
#include "users/statefile.h"
#include "users/users.h"

namespace tessolink::statedir {
namespace {

// lstat without following a final link; a missing path is no error (exists stays false).
base::Error Look(const std::string& path, bool& exists, struct stat& st) {
  if (::lstat(path.c_str(), &st) == 0) {
    exists = true;
    return {};
  }
  exists = false;
  if (errno == ENOENT) return {};
  return base::Errno("lstat " + path);
}

}  // namespace

base::Error prepareState(const std::string& root, const base::LogFunc& log) {
  if (auto err = ensureStateDir(root)) return err;
  return base::Wrap(migrateLegacy(root, log), "migrate legacy state");
}

base::Error ensureStateDir(const std::string& path) {
  struct stat st {};
  bool exists = false;
  if (auto err = Look(path, exists, st)) return err;
  if (!exists) {
    if (auto err = base::MkdirAll(path, 0700, 0755)) return err;
  }
  // Look fills st only for a path that existed, so a directory just created has to be read here
  // before its type, owner and mode can be judged.
  if (::lstat(path.c_str(), &st) != 0) return base::Errno("lstat " + path);
  if (!S_ISDIR(st.st_mode)) return base::Errorf("state dir {} is not a directory", path);
  uid_t euid = ::geteuid();
  if (st.st_uid != euid) return base::Errorf("state dir {} is not owned by uid {}", path, euid);
  // One group or other bit is enough: 0710 & 0077 leaves 0010 and is refused, while 0700 leaves 0.
  if ((st.st_mode & 0077) != 0)
    return base::Errorf("state dir {} has mode {:o}; it must not be accessible to group/other (fix with chmod 700)",
                        path, static_cast<unsigned>(st.st_mode & 0777));
  return {};
}

base::Error migrateLegacy(const std::string& root, const base::LogFunc& log) {
  std::string usersDir = users::Join(root, "users");
  std::string target = users::Dir(root, 0);
  struct stat st {};
  bool exists = false;
  if (auto err = Look(target, exists, st)) return err;
  if (exists) return {};

  std::vector<std::string> found;
  // The whole list is examined before the first rename, so an unsuitable entry late in the order
  // leaves the earlier files where they were.
  for (const char* name : kLegacyFiles) {
    if (auto err = Look(users::Join(root, name), exists, st)) return err;
    if (!exists) continue;
    if (!S_ISREG(st.st_mode)) return base::Errorf("legacy {} is not a regular file; refusing to migrate", name);
    found.emplace_back(name);
  }

  std::string staging = users::Join(usersDir, kStagingName);
  bool stagingExists = false;
  if (auto err = Look(staging, stagingExists, st)) return err;
  // Staging without top-level files is still unfinished work: a run may have stopped between the
  // last move and the final rename.
  if (found.empty() && !stagingExists) return {};

  // users has to come first. Left to the staging call, it would be created as a parent with 0755,
  // which this check refuses on a later start.
  if (auto err = ensureStateDir(usersDir)) return err;
  if (auto err = ensureStateDir(staging)) return err;

  int moved = 0;
  for (const std::string& name : found) {
    std::string dst = users::Join(staging, name);
    bool clash = false;
    if (auto err = Look(dst, clash, st)) return err;
    // Never overwrite: two copies of one file need a human to decide which one is right.
    if (clash) return base::Errorf("legacy {} exists both at the top level and in {}", name, staging);
    if (::rename(users::Join(root, name).c_str(), dst.c_str()) != 0)
      return base::Wrapf(base::SysError("", errno), "move legacy {}", name);
    // Counts this call's moves only; files staged by an earlier run are not included in the log
    // line.
    ++moved;
  }

  // The older layout had no owner file; a tunnel that was meant to be up belongs to root.
  if (store::Store{staging}.Desired() && !users::ReadOwner(root)) {
    // Written before the final rename, because once users/0 exists later calls return early and
    // would not record the owner.
    if (auto err = users::WriteOwner(root, 0)) return err;
  }

  if (::rename(staging.c_str(), target.c_str()) != 0)
    return base::Wrapf(base::SysError("", errno), "move legacy state to {}", target);
  if (auto r = users::Ensure(root, 0); !r) return r.error();
  if (log) log(fmt::format("migrated {} legacy file(s) to {}", moved, target));
  return {};
}

}  // namespace tessolink::statedir
