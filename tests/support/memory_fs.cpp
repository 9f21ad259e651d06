/*
 * Keeps a small file system in one store shared by the whole process and offers it as a table of
 * functions that give a negated errno on failure. Names and descriptors point to shared nodes, so
 * a file outlives its name while a descriptor is open on it. Beside the live state stands a
 * durable one: a file sync copies bytes, a directory sync copies names, and a power loss puts both
 * back. The memfs functions fill, inspect, save and load the store from outside the table.
 */
#include "memory_fs.hpp"

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <set>

namespace {

// A file: its bytes now, the bytes a sync made durable, its access.
struct Node {
    std::string bytes;
    std::string durable;
    uint64_t inode = 0;
    uint32_t mode = 0600;
    uint32_t owner = 1000;
    uint32_t group = 1000;
    int64_t changed = 0;  // counts the changes of its bytes: the modification time
    size_t size() const { return bytes.size(); }
    void clear() { bytes.clear(); }
    void resize(size_t n, char c) { bytes.resize(n, c); }
    char *data() { return &bytes[0]; }
    char &operator[](size_t i) { return bytes[i]; }
};
using Data = std::shared_ptr<Node>;

// A directory has no entry of its own: it exists while some file's name lies below it.
struct Store {
    std::map<std::string, Data> files;    // normalised path -> file
    std::map<std::string, Data> durable;  // the names a directory sync made durable
    std::map<int, Data> open;             // descriptor -> file
    std::set<int> read_only;              // descriptors opened for reading only
    // memfs_reset leaves this running, so a file made after a reset does not take the inode of one
    // made before it.
    uint64_t next_inode = 100;
    int next_fd = 3;
    MemLocks locks = MemLocks::granted;
    size_t capacity = size_t(64) << 20;
};

Store &store() {
    static Store s;
    return s;
}

// "./a//b/" -> "a/b"; "." -> "". The current directory is the root of the
// store: "/a/b" is "a/b" too, as resolve gives it.
std::string normal(const char *path) {
    std::string out;
    std::string p = path;
    size_t i = 0;
    while (i < p.size()) {
        size_t j = p.find('/', i);
        if (j == std::string::npos) j = p.size();
        std::string part = p.substr(i, j - i);
        if (!part.empty() && part != ".") {
            // The slash goes in only between parts, so the result neither begins nor ends with
            // one; a part ".." is kept as it stands.
            if (!out.empty()) out += '/';
            out += part;
        }
        i = j + 1;
    }
    return out;
}

size_t total_bytes() {
    size_t n = 0;
    for (const auto &f : store().files) n += f.second->size();
    return n;
}

Data by_fd(int fd) {
    auto it = store().open.find(fd);
    return it == store().open.end() ? nullptr : it->second;
}

int m_open(const char *path, int how, int exclusive) {
    bool create = how == FILE4_CREATE;
    std::string key = normal(path);
    if (key.empty()) return -EISDIR;
    auto it = store().files.find(key);
    Data data;
    if (it != store().files.end()) {
        // Refused before the clear below, so an exclusive create leaves an existing file's bytes
        // alone.
        if (create && (exclusive & FILE4_EXCLUSIVE)) return -EEXIST;
        data = it->second;
        if (create) {
            // Only the live bytes go; the durable ones stay until the next sync, and a power loss
            // before it brings them back.
            data->clear();
            data->changed++;
        }
    } else {
        if (!create) return -ENOENT;
        data = std::make_shared<Node>();
        data->inode = store().next_inode++;
        // The name is not durable yet: without a sync of its directory a power loss drops it, even
        // when the file's bytes were synced.
        store().files[key] = data;
    }
    int fd = store().next_fd++;
    store().open[fd] = data;
    // The limit belongs to the descriptor, not to the file: another descriptor on the same node
    // may still write.
    if (how == FILE4_OPEN_READ) store().read_only.insert(fd);
    return fd;
}

int m_close(int fd) {
    store().read_only.erase(fd);
    return store().open.erase(fd) == 1 ? 0 : -EBADF;
}

// An unknown descriptor passes too, so the callers test by_fd as well.
bool writable(int fd) { return store().read_only.count(fd) == 0; }

long m_read(int fd, uint32_t pos, void *buffer, uint32_t count) {
    Data d = by_fd(fd);
    if (!d) return -EBADF;
    // Must come before the subtraction, which would wrap for a position past the end. With 10
    // bytes in the file, position 8 and count 5 give 2 bytes.
    if (pos >= d->size() || count == 0) return 0;
    size_t n = std::min<size_t>(count, d->size() - pos);
    memcpy(buffer, d->bytes.data() + pos, n);
    return long(n);
}

long m_write(int fd, uint32_t pos, const void *buffer, uint32_t count) {
    Data d = by_fd(fd);
    if (!d || !writable(fd)) return -EBADF;
    size_t end = size_t(pos) + count;
    // Only growth counts against the capacity: with 10 bytes, position 8 and count 5 end at 13 and
    // need 3 more. A write that does not fit changes nothing.
    if (end > d->size() && total_bytes() + (end - d->size()) > store().capacity) return -ENOSPC;
    if (count == 0) return 0;
    // A write past the end fills the gap with zeros: 4 bytes, then 2 written at position 10, give
    // 12 with zeros at 4 to 9.
    if (end > d->size()) d->resize(end, '\0');
    memcpy(&(*d)[pos], buffer, count);
    d->changed++;
    return long(count);
}

int64_t m_length(int fd) {
    Data d = by_fd(fd);
    return d ? int64_t(d->size()) : -EBADF;
}

int m_set_length(int fd, uint32_t length) {
    Data d = by_fd(fd);
    if (!d || !writable(fd)) return -EBADF;
    if (length > d->size() && total_bytes() + (length - d->size()) > store().capacity) return -ENOSPC;
    d->resize(length, '\0');
    d->changed++;
    return 0;
}

// The range is ignored and no lock is recorded: the setting given to memfs_reset decides whether a
// valid descriptor gets its lock.
int m_lock(int fd, uint32_t, uint32_t) {
    if (!by_fd(fd) || !writable(fd)) return -EBADF;  // a write lock needs write access
    return store().locks == MemLocks::held ? -EAGAIN : 0;
}

int m_lock_shared(int fd, uint32_t, uint32_t) {
    if (!by_fd(fd)) return -EBADF;
    return store().locks == MemLocks::held ? -EAGAIN : 0;
}

int m_unlock(int fd, uint32_t, uint32_t) { return by_fd(fd) ? 0 : -EBADF; }
int m_sync(int fd) {
    Data d = by_fd(fd);
    if (!d) return -EBADF;
    d->durable = d->bytes;
    return 0;
}

// Takes away the live name only: open descriptors still reach the file, and a durable name stays
// until its directory is synced.
int m_remove(const char *path) { return store().files.erase(normal(path)) == 1 ? 0 : -ENOENT; }

int m_rename(const char *from, const char *to) {
    auto it = store().files.find(normal(from));
    if (it == store().files.end()) return -ENOENT;
    Data d = it->second;
    // Has to be asked before the erase, which makes the iterator invalid; d keeps the file alive
    // between the erase and the new entry.
    if (normal(to) == it->first) return 0;
    store().files.erase(it);
    store().files[normal(to)] = d;
    return 0;
}

int m_link(const char *existing, const char *name) {
    auto it = store().files.find(normal(existing));
    if (it == store().files.end()) return -ENOENT;
    if (store().files.count(normal(name))) return -EEXIST;
    store().files[normal(name)] = it->second;
    return 0;
}

int m_list_dir(const char *dir, int (*each)(const char *, void *), void *context) {
    std::string prefix = normal(dir);
    // The root exists even in an empty store; another directory is found only through a file below
    // it.
    bool found_dir = prefix.empty();
    std::map<std::string, bool> names;
    for (const auto &f : store().files) {
        const std::string &path = f.first;
        std::string rest;
        if (prefix.empty()) {
            rest = path;
        } else if (path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0 &&
                   path[prefix.size()] == '/') {
            // The slash tested above keeps "ab/c" out of a listing of "a".
            rest = path.substr(prefix.size() + 1);
            found_dir = true;
        } else {
            continue;
        }
        // Only the first part counts, and once: "a/x", "a/b/y" and "a/b/z" list "a" as "b" and
        // "x".
        names[rest.substr(0, rest.find('/'))] = true;
    }
    if (!found_dir) return -ENOENT;
    // The names were gathered first, so the callback may change the store; a nonzero answer from
    // it ends the listing, still with 0.
    for (const auto &n : names)
        if (each(n.first.c_str(), context) != 0) break;
    return 0;
}

std::string parent_of(const std::string &path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

int m_same_file(int fd, const char *path) {
    Data d = by_fd(fd);
    if (!d) return -EBADF;
    auto it = store().files.find(normal(path));
    // Compares nodes, not names: a second name of the file gives 1, while a missing path or one
    // now naming another file gives 0.
    return it != store().files.end() && it->second == d ? 1 : 0;
}

// The directory's entries as they are now become what a crash leaves.
int m_sync_dir(const char *dir) {
    std::string key = normal(dir);
    auto &durable = store().durable;
    // Old entries go first, so names removed or renamed away do not come back after a crash. Only
    // direct children are touched: a move between directories needs a sync of both.
    for (auto it = durable.begin(); it != durable.end();)
        it = parent_of(it->first) == key ? durable.erase(it) : std::next(it);
    for (const auto &f : store().files)
        if (parent_of(f.first) == key) durable[f.first] = f.second;
    return 0;
}

int m_status(const char *path, FILE4STATUS *status) {
    std::string key = normal(path);
    auto it = store().files.find(key);
    if (it == store().files.end()) return -ENOENT;
    const Node &n = *it->second;
    long links = 0;
    for (const auto &f : store().files) links += f.second == it->second ? 1 : 0;
    *status = FILE4STATUS{1, n.inode, n.mode, n.owner, n.group, uint32_t(links), int64_t(n.bytes.size()), 1, 0, 0,
                          n.changed, 0};
    return 0;
}

int m_file_status(int fd, FILE4STATUS *status) {
    Data d = by_fd(fd);
    if (!d) return -EBADF;
    // Counts live names, so a file removed while open reports 0 links.
    long links = 0;
    for (const auto &f : store().files) links += f.second == d ? 1 : 0;
    *status = FILE4STATUS{1, d->inode, d->mode, d->owner, d->group, uint32_t(links), int64_t(d->bytes.size()), 1, 0, 0,
                          d->changed, 0};
    return 0;
}

// No shared blocks in memory: the caller copies.
int m_clone(int from, int to) { return by_fd(from) && by_fd(to) ? -EOPNOTSUPP : -EBADF; }

int64_t m_user() { return 1000; }

int m_resolve(const char *path, char *resolved, size_t size) {
    std::string key = normal(path);
    if (!key.empty() && key[0] != '/') key = "/" + key;
    if (key.empty()) key = "/";
    // The size must cover the closing zero: "/a/b" needs 5 bytes.
    if (key.size() + 1 > size) return -ENAMETOOLONG;
    memcpy(resolved, key.c_str(), key.size() + 1);
    return 0;
}

// Filled by position, so the order must follow the fields of FILE4SERVICES; m_lock, m_unlock and
// m_lock_shared have the same signature, and a swap among them would still compile.
const FILE4SERVICES memory_services = {m_open,     m_close,    m_read,        m_write,    m_length,   m_set_length,
                                       m_lock,     m_unlock,   m_sync,        m_remove,   m_rename,   m_link,
                                       m_list_dir, m_sync_dir, m_lock_shared, m_same_file, m_status,
                                       m_resolve, m_file_status, m_clone, m_user};

}  // namespace

void memfs_reset(MemLocks locks) {
    store().files.clear();
    store().durable.clear();
    store().open.clear();
    store().read_only.clear();
    // Descriptors from before a reset must not be used again: their numbers are given out anew.
    store().next_fd = 3;
    store().locks = locks;
    store().capacity = size_t(64) << 20;
}

void memfs_put(const std::string &path, const std::string &bytes) {
    Data d = std::make_shared<Node>();
    d->bytes = bytes;
    d->durable = bytes;
    d->inode = store().next_inode++;
    // A new node replaces any earlier one, so a descriptor already open on this path keeps the old
    // file.
    store().files[normal(path.c_str())] = d;
    store().durable[normal(path.c_str())] = d;
}

void memfs_power_loss() {
    // Both maps then share the same nodes, so restoring the bytes below serves live and durable
    // names alike.
    store().files = store().durable;
    store().open.clear();
    for (auto &f : store().files) f.second->bytes = f.second->durable;
}

std::string memfs_image() {
    // Each name with its file's inode, then each file's bytes once.
    std::string out;
    // Eight bytes of length in the machine's own byte order, then the text: "ab" takes 10 bytes.
    auto put = [&](const std::string &s) {
        uint64_t n = s.size();
        out.append(reinterpret_cast<const char *>(&n), sizeof n);
        out += s;
    };
    // A file with two names is written under each, with the same inode, by which memfs_load_image
    // joins them again.
    for (const auto &f : store().files) {
        put(f.first);
        put(std::to_string(f.second->inode));
        put(f.second->bytes);
        put(f.second->durable);
    }
    return out;
}

void memfs_load_image(const std::string &image) {
    memfs_reset();
    size_t at = 0;
    auto get = [&](std::string *s) {
        uint64_t n = 0;
        if (at + sizeof n > image.size()) return false;
        memcpy(&n, image.data() + at, sizeof n);
        at += sizeof n;
        if (at + n > image.size()) return false;
        *s = image.substr(at, n);
        at += n;
        return true;
    };
    std::map<std::string, Data> by_inode;
    std::string name, inode, bytes, durable;
    // A name enters the store only when all four of its fields were read; an image cut short ends
    // the loading there.
    while (get(&name) && get(&inode) && get(&bytes) && get(&durable)) {
        // The first name with an inode makes the node; later names with that inode share it, and
        // their copies of the bytes are passed over.
        Data &d = by_inode[inode];
        if (!d) {
            d = std::make_shared<Node>();
            d->bytes = bytes;
            d->durable = durable;
            d->inode = std::stoull(inode);
            // Keeps the counter above each loaded inode, so that a new file cannot take one
            // already in use.
            store().next_inode = std::max(store().next_inode, d->inode + 1);
        }
        store().files[name] = d;
        store().durable[name] = d;
    }
}

bool memfs_exists(const std::string &path) { return store().files.count(normal(path.c_str())) == 1; }

// A missing file and an empty one both give an empty string; memfs_exists tells them apart.
std::string memfs_get(const std::string &path) {
    auto it = store().files.find(normal(path.c_str()));
    return it == store().files.end() ? std::string() : it->second->bytes;
}

std::vector<std::string> memfs_paths() {
    std::vector<std::string> out;
    for (const auto &f : store().files) out.push_back(f.first);
    return out;
}

// Setting it below the present total removes nothing; later growth of a file then fails, while
// writes inside its length still pass.
void memfs_set_capacity(size_t bytes) { store().capacity = bytes; }

const FILE4SERVICES *memfs_services() { return &memory_services; }
