/* Reference of the quick check's benchmark: the bare metadata walk of a folder tree, as fast as the
 * file system allows it. Every folder is opened once as a handle; its entries are listed from that
 * handle and each is looked at with fstatat relative to it (no path resolved per file). Prints the
 * number of files and the sum of their sizes and last-write seconds, so nothing is optimised away.
 *
 *   bench_walk <folder>
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static uint64_t files, bytes, seconds;

static int walk(int folder) {
  DIR* dir = fdopendir(folder);
  if (dir == NULL) {
    close(folder);
    return -1;
  }
  struct dirent* entry;
  while ((entry = readdir(dir)) != NULL) {
    const char* name = entry->d_name;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
    struct stat st;
    if (fstatat(dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      int sub = openat(dirfd(dir), name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (sub >= 0) walk(sub);
    } else if (S_ISREG(st.st_mode)) {
      files++;
      bytes += (uint64_t)st.st_size;
      seconds += (uint64_t)st.st_mtim.tv_sec;
    }
  }
  closedir(dir);
  return 0;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: bench_walk <folder>\n");
    return 2;
  }
  int root = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root < 0 || walk(root) != 0) {
    perror(argv[1]);
    return 1;
  }
  printf("files %llu bytes %llu seconds %llu\n", (unsigned long long)files, (unsigned long long)bytes,
         (unsigned long long)seconds);
  return 0;
}
