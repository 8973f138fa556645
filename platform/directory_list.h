// The names in one folder, as readdir gives them, and when an entry's
// contents last changed.
//
// Contract:
// - ListFolderFiles gives the names of the folder's entries that are not
//   folders (files, links to files, devices ...), in readdir order, without
//   "." and "..". A link whose target is missing counts as a file; a link
//   to a folder does not.
// - The result is 0 or the OS error of opening or reading the folder; on
//   an error the names read so far stay in aNames.
// - FileModifiedNs gives the last change of the contents of the entry at
//   aPath (a link is followed) in ns since 1970, at the file system's own
//   resolution; 0 or the OS error of asking.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace revurov::platform {

int ListFolderFiles(const std::string& aFolder, std::vector<std::string>& aNames);
int FileModifiedNs(const std::string& aPath, int64_t& aNs);

}  // namespace revurov::platform
