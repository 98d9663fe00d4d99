// A fake memory card for tests, mounted through FUSE: it claims a capacity (--capacity,
// 256 MiB unless told) but keeps only the first --keep bytes (64 MiB) of data. File data is
// placed block by block at rising addresses, as a card's controller would place it, and the
// byte at address a is stored at a modulo --keep: whatever is written past the real
// capacity lands on the start again, over what was there, as on the counterfeit cards sold
// with a doctored capacity. With --fail-after=N every write after the first N bytes
// written through the mount fails with an I/O error instead. With --flip-every=N the first
// byte of every N-th block of the store reads back inverted, as scattered faults of a worn
// card would. Files and folders can be renamed but never exchanged in one step, as on FAT
// under macOS.
//
//   fake_card_fs MOUNTPOINT [--capacity=BYTES] [--keep=BYTES] [--fail-after=BYTES]
//                [--flip-every=BLOCKS]
//
// Runs in the foreground, single-threaded, until the mount point is unmounted (or the
// process gets SIGTERM, which unmounts it).
#define FUSE_USE_VERSION 31

#include <fuse.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::uint64_t BLOCK = 4096;

struct Node {
  bool dir = false;
  mode_t mode = 0;
  std::uint64_t size = 0;
  std::vector<std::uint64_t> blocks;  // block numbers: the address of block b is b * BLOCK
  struct timespec mtime {};
};

struct Card {
  std::uint64_t capacity = 256ull << 20;
  std::uint64_t keep = 64ull << 20;
  std::int64_t fail_after = -1;  // no failures
  std::uint64_t flip_every = 0;  // no faults
  std::uint64_t written = 0;     // bytes written through the mount
  std::vector<unsigned char> store;
  std::map<std::string, Node> nodes;  // by path, "/" for the root
  std::uint64_t next_block = 0;       // the next block never handed out
  std::vector<std::uint64_t> free_blocks;

  std::uint64_t used_blocks() const { return next_block - free_blocks.size(); }
  std::uint64_t total_blocks() const { return capacity / BLOCK; }
};

Card card;

struct timespec now() {
  struct timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  return t;
}

Node* find(const char* path) {
  auto it = card.nodes.find(path);
  return it == card.nodes.end() ? nullptr : &it->second;
}

std::string parent_of(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

int add_node(const char* path, bool dir, mode_t mode) {
  if (find(path)) return -EEXIST;
  Node* parent = find(parent_of(path).c_str());
  if (!parent) return -ENOENT;
  if (!parent->dir) return -ENOTDIR;
  Node n;
  n.dir = dir;
  n.mode = mode & 07777;
  n.mtime = now();
  card.nodes.emplace(path, std::move(n));
  return 0;
}

void release_blocks(Node& n, std::size_t keep_blocks) {
  while (n.blocks.size() > keep_blocks) {
    card.free_blocks.push_back(n.blocks.back());
    n.blocks.pop_back();
  }
}

int resize(Node& n, std::uint64_t size) {
  std::size_t need = static_cast<std::size_t>((size + BLOCK - 1) / BLOCK);
  if (need < n.blocks.size()) release_blocks(n, need);
  while (n.blocks.size() < need) {
    if (card.used_blocks() >= card.total_blocks()) return -ENOSPC;
    std::uint64_t b;
    if (!card.free_blocks.empty()) {
      b = card.free_blocks.back();
      card.free_blocks.pop_back();
    } else {
      b = card.next_block++;
    }
    n.blocks.push_back(b);
  }
  n.size = size;
  return 0;
}

unsigned char* at(const Node& n, std::uint64_t offset) {
  std::uint64_t address = n.blocks[offset / BLOCK] * BLOCK + offset % BLOCK;
  return card.store.data() + address % card.keep;
}

int fake_getattr(const char* path, struct stat* st, struct fuse_file_info*) {
  const Node* n = find(path);
  if (!n) return -ENOENT;
  std::memset(st, 0, sizeof *st);
  st->st_mode = (n->dir ? S_IFDIR : S_IFREG) | n->mode;
  st->st_nlink = n->dir ? 2 : 1;
  st->st_size = static_cast<off_t>(n->size);
  st->st_blocks = static_cast<blkcnt_t>(n->blocks.size() * (BLOCK / 512));
  st->st_blksize = BLOCK;
  st->st_mtim = st->st_ctim = st->st_atim = n->mtime;
  return 0;
}

int fake_readdir(const char* path, void* buf, fuse_fill_dir_t filler, off_t, struct fuse_file_info*,
                 enum fuse_readdir_flags) {
  const Node* dir = find(path);
  if (!dir) return -ENOENT;
  if (!dir->dir) return -ENOTDIR;
  filler(buf, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  filler(buf, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  std::string prefix = std::string(path) == "/" ? "/" : std::string(path) + "/";
  for (auto it = card.nodes.lower_bound(prefix); it != card.nodes.end(); ++it) {
    std::string_view p = it->first;
    if (p.substr(0, prefix.size()) != prefix) break;
    std::string_view name = p.substr(prefix.size());
    if (name.empty() || name.find('/') != std::string_view::npos) continue;
    filler(buf, std::string(name).c_str(), nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  }
  return 0;
}

int fake_mkdir(const char* path, mode_t mode) { return add_node(path, true, mode); }

int fake_rmdir(const char* path) {
  Node* n = find(path);
  if (!n) return -ENOENT;
  if (!n->dir) return -ENOTDIR;
  std::string prefix = std::string(path) + "/";
  auto next = card.nodes.lower_bound(prefix);
  if (next != card.nodes.end() && next->first.compare(0, prefix.size(), prefix) == 0) {
    return -ENOTEMPTY;
  }
  card.nodes.erase(path);
  return 0;
}

int fake_create(const char* path, mode_t mode, struct fuse_file_info*) {
  if (Node* n = find(path)) {
    if (n->dir) return -EISDIR;
    return resize(*n, 0);
  }
  return add_node(path, false, mode);
}

int fake_open(const char* path, struct fuse_file_info* fi) {
  Node* n = find(path);
  if (!n) return -ENOENT;
  if (n->dir) return -EISDIR;
  if (fi->flags & O_TRUNC) return resize(*n, 0);
  return 0;
}

int fake_truncate(const char* path, off_t size, struct fuse_file_info*) {
  Node* n = find(path);
  if (!n) return -ENOENT;
  if (n->dir) return -EISDIR;
  std::uint64_t old = n->size;
  int err = resize(*n, static_cast<std::uint64_t>(size));
  for (std::uint64_t o = old; err == 0 && o < n->size; ++o) *at(*n, o) = 0;
  return err;
}

int fake_write(const char* path, const char* data, size_t size, off_t offset,
               struct fuse_file_info*) {
  Node* n = find(path);
  if (!n) return -ENOENT;
  if (card.fail_after >= 0) {
    auto limit = static_cast<std::uint64_t>(card.fail_after);
    if (card.written >= limit) return -EIO;
    size = static_cast<size_t>(std::min<std::uint64_t>(size, limit - card.written));
  }
  const auto off = static_cast<std::uint64_t>(offset);
  if (off + size > n->size) {
    std::uint64_t old = n->size;
    if (int err = resize(*n, off + size)) return err;
    for (std::uint64_t o = old; o < off; ++o) *at(*n, o) = 0;
  }
  for (std::uint64_t done = 0; done < size;) {
    std::uint64_t o = off + done;
    std::uint64_t piece = std::min<std::uint64_t>(size - done, BLOCK - o % BLOCK);
    std::memcpy(at(*n, o), data + done, piece);
    done += piece;
  }
  card.written += size;
  n->mtime = now();
  return static_cast<int>(size);
}

int fake_read(const char* path, char* data, size_t size, off_t offset, struct fuse_file_info*) {
  const Node* n = find(path);
  if (!n) return -ENOENT;
  const auto off = static_cast<std::uint64_t>(offset);
  if (off >= n->size) return 0;
  size = static_cast<size_t>(std::min<std::uint64_t>(size, n->size - off));
  for (std::uint64_t done = 0; done < size;) {
    std::uint64_t o = off + done;
    std::uint64_t piece = std::min<std::uint64_t>(size - done, BLOCK - o % BLOCK);
    const unsigned char* from = at(*n, o);
    std::memcpy(data + done, from, piece);
    const auto block = static_cast<std::uint64_t>(from - card.store.data()) / BLOCK;
    if (card.flip_every && o % BLOCK == 0 && block % card.flip_every == card.flip_every - 1) {
      data[done] = static_cast<char>(~data[done]);
    }
    done += piece;
  }
  return static_cast<int>(size);
}

int fake_unlink(const char* path) {
  Node* n = find(path);
  if (!n) return -ENOENT;
  if (n->dir) return -EISDIR;
  release_blocks(*n, 0);
  card.nodes.erase(path);
  return 0;
}

// Renames a file, or a folder with everything in it, replacing a file or an empty folder of
// the same kind. Like FAT on macOS, the card cannot exchange two names in one step.
int fake_rename(const char* from, const char* to, unsigned int flags) {
  if (flags & RENAME_EXCHANGE) return -EINVAL;
  const std::string f = from, t = to;
  Node* src = find(from);
  if (!src) return -ENOENT;
  if (f == t) return 0;
  if (t.compare(0, f.size() + 1, f + "/") == 0) return -EINVAL;  // into itself
  const Node* parent = find(parent_of(t).c_str());
  if (!parent) return -ENOENT;
  if (!parent->dir) return -ENOTDIR;
  if (Node* dst = find(to)) {
    if (flags & RENAME_NOREPLACE) return -EEXIST;
    if (dst->dir != src->dir) return dst->dir ? -EISDIR : -ENOTDIR;
    if (dst->dir) {
      auto inside = card.nodes.lower_bound(t + "/");
      if (inside != card.nodes.end() && inside->first.compare(0, t.size() + 1, t + "/") == 0) {
        return -ENOTEMPTY;
      }
    } else {
      release_blocks(*dst, 0);
    }
    card.nodes.erase(t);
  }
  std::vector<std::pair<std::string, Node>> moved;
  moved.emplace_back(t, std::move(card.nodes.at(f)));
  card.nodes.erase(f);
  const std::string prefix = f + "/";
  for (auto it = card.nodes.lower_bound(prefix);
       it != card.nodes.end() && it->first.compare(0, prefix.size(), prefix) == 0;) {
    moved.emplace_back(t + it->first.substr(f.size()), std::move(it->second));
    it = card.nodes.erase(it);
  }
  for (auto& [path, node] : moved) card.nodes.emplace(path, std::move(node));
  return 0;
}

int fake_statfs(const char*, struct statvfs* st) {
  std::memset(st, 0, sizeof *st);
  st->f_bsize = st->f_frsize = BLOCK;
  st->f_blocks = card.total_blocks();
  st->f_bfree = st->f_bavail = card.total_blocks() - card.used_blocks();
  st->f_files = 1u << 16;
  st->f_ffree = st->f_favail = (1u << 16) - card.nodes.size();
  st->f_namemax = 255;
  return 0;
}

int fake_fsync(const char*, int, struct fuse_file_info*) { return 0; }
int fake_release(const char*, struct fuse_file_info*) { return 0; }
int fake_chmod(const char* path, mode_t mode, struct fuse_file_info*) {
  Node* n = find(path);
  if (!n) return -ENOENT;
  n->mode = mode & 07777;
  return 0;
}
int fake_utimens(const char* path, const struct timespec tv[2], struct fuse_file_info*) {
  Node* n = find(path);
  if (!n) return -ENOENT;
  if (tv[1].tv_nsec != UTIME_OMIT) n->mtime = tv[1].tv_nsec == UTIME_NOW ? now() : tv[1];
  return 0;
}

void* fake_init(struct fuse_conn_info*, struct fuse_config* cfg) {
  // Every read goes to the store: the kernel keeps no data of its own between opens.
  cfg->kernel_cache = 0;
  cfg->auto_cache = 0;
  return nullptr;
}

bool size_option(std::string_view arg, std::string_view name, std::uint64_t& value) {
  if (arg.substr(0, name.size()) != name) return false;
  value = std::strtoull(std::string(arg.substr(name.size())).c_str(), nullptr, 10);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const char* mountpoint = nullptr;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    std::uint64_t value = 0;
    if (size_option(arg, "--capacity=", card.capacity) || size_option(arg, "--keep=", card.keep) ||
        size_option(arg, "--flip-every=", card.flip_every)) {
      continue;
    }
    if (size_option(arg, "--fail-after=", value)) {
      card.fail_after = static_cast<std::int64_t>(value);
    } else if (!mountpoint && !arg.starts_with("-")) {
      mountpoint = argv[i];
    } else {
      std::fprintf(stderr, "fake_card_fs: unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  if (!mountpoint || card.keep == 0 || card.keep % BLOCK != 0 || card.capacity < card.keep) {
    std::fprintf(stderr,
                 "usage: fake_card_fs MOUNTPOINT [--capacity=BYTES] [--keep=BYTES (a multiple "
                 "of 4096, at most the capacity)] [--fail-after=BYTES] [--flip-every=BLOCKS]\n");
    return 2;
  }
  card.store.assign(card.keep, 0);
  Node root;
  root.dir = true;
  root.mode = 0755;
  root.mtime = now();
  card.nodes.emplace("/", root);

  struct fuse_operations ops {};
  ops.getattr = fake_getattr;
  ops.readdir = fake_readdir;
  ops.mkdir = fake_mkdir;
  ops.rmdir = fake_rmdir;
  ops.create = fake_create;
  ops.open = fake_open;
  ops.truncate = fake_truncate;
  ops.write = fake_write;
  ops.read = fake_read;
  ops.unlink = fake_unlink;
  ops.rename = fake_rename;
  ops.statfs = fake_statfs;
  ops.fsync = fake_fsync;
  ops.release = fake_release;
  ops.chmod = fake_chmod;
  ops.utimens = fake_utimens;
  ops.init = fake_init;

  std::string prog = argv[0];
  std::string fg = "-f", single = "-s", opts = "-o", names = "fsname=tessfakecard,subtype=fakecard";
  std::string mp = mountpoint;
  char* fuse_argv[] = {prog.data(),  fg.data(), single.data(), opts.data(),
                       names.data(), mp.data(), nullptr};
  return fuse_main(6, fuse_argv, &ops, nullptr);
}
