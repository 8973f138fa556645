/*
 * Lists the entries of one folder that are not folders, and reads when a path's contents last
 * changed, in nanoseconds. ListFolderFiles walks readdir, skips "." and "..", and drops whatever
 * IsFolder calls a folder. IsFolder trusts d_type and calls fstatat, which follows links, only for
 * unknown or link entries.
 */
#include "platform/directory_list.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string_view>

namespace revurov::platform {

namespace {

bool IsFolder(DIR* aDir, const dirent& aEntry) {
  if (aEntry.d_type == DT_DIR) return true;
  // Any other known type, such as a regular file or device, is final without a stat.
  if (aEntry.d_type != DT_UNKNOWN && aEntry.d_type != DT_LNK) return false;
  struct stat info;
  // A dangling link is no folder.
  if (fstatat(dirfd(aDir), aEntry.d_name, &info, 0) != 0) return false;
  return S_ISDIR(info.st_mode);
}

}  // namespace

int ListFolderFiles(const std::string& aFolder, std::vector<std::string>& aNames) {
  DIR* dir = opendir(aFolder.empty() ? "." : aFolder.c_str());
  if (!dir) return errno;
  int result = 0;
  for (;;) {
    // Cleared so that a null from readdir at the end of the folder leaves 0, while a read error
    // leaves its own code.
    errno = 0;
    const dirent* entry = readdir(dir);
    if (!entry) {
      result = errno;
      break;
    }
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    if (IsFolder(dir, *entry)) continue;
    aNames.emplace_back(name);
  }
  closedir(dir);
  return result;
}

int FileModifiedNs(const std::string& aPath, int64_t& aNs) {
  aNs = 0;
  struct stat st;
  if (stat(aPath.c_str(), &st) != 0) return errno;
  aNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return 0;
}

}  // namespace revurov::platform
