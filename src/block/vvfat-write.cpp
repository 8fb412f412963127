// Writes to a "fat:...:rw:" disk: the copy-on-write overlay, the checks of each write, the
// consistency check of the guest's FAT file system, and the commit of its changes (renames, new
// directories, new and changed files, deletions) into the shared host directory. The guest's FAT
// and directories are outside input: every cluster number is bounded before it indexes anything,
// every name is one plain path component, and every host change goes through the shared
// directory's descriptor, one component at a time, never following a symbolic link.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "block/block-int.h"
#include "block/image-bytes.h"
#include "block/vvfat.h"
#include "core/cutils.h"
#include "core/option.h"

namespace {

// Marks kept per cluster in used_clusters. The check sets the two low bits and clears them before
// each walk; USED_ALLOCATED is set by vvfat_write and stays until a commit has finished.
constexpr uint8_t USED_DIRECTORY = 1, USED_FILE = 2, USED_ANY = 3, USED_ALLOCATED = 4;
constexpr int PATH_LIMIT = 4096;
// Where the low byte of each of the 13 two-byte characters lies in a 32-byte long-name entry.
constexpr int LFN_OFFSETS[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};

// The companion device's driver state: which virtual FAT disk it commits.
struct WriteTargetState {
    VvfatState *vvfat;
};

// Collects a name over several directory entries. A long name is stored last part first, so name
// is filled from its end towards its start.
struct LongNameAccumulator {
    char name[1024];
    int checksum; // 0x100: none pending
    int len;
    // The number of the part taken last; the next entry has to carry the number below it.
    int sequence;
};

void lfn_init(LongNameAccumulator *lfn)
{
    lfn->name[0] = 0;
    // Outside the range of an 8-bit checksum, so no short entry can match it.
    lfn->checksum = 0x100;
    lfn->len = 0;
    lfn->sequence = 0;
}

// 1: not a long-name entry; 0: taken; negative: malformed (or a character that is not ASCII).
int long_name_parse(LongNameAccumulator *lfn, const VvfatDirEntry &entry)
{
    if (!vvfat_entry_is_long_name(entry))
        return 1;
    auto *raw = reinterpret_cast<const uint8_t *>(&entry);
    // The bit 0x40 marks the first stored entry, which holds the end of the name and the number of
    // parts. A name of 20 characters comes as 0x42, whose text goes to offset 13, then 0x01, whose
    // text goes to offset 0.
    bool starting = raw[0] & 0x40;
    if (starting) {
        lfn->sequence = raw[0] & 0x3F;
        lfn->checksum = raw[13];
        // Part numbers start at 1; a zero would place the text 13 bytes before the buffer.
        if (lfn->sequence == 0)
            return -1;
        lfn->name[0] = 0;
        // Ends a name whose last part fills all 13 places and so brings no terminator. The number
        // is at most 63, so the index is at most 819 and stays inside name.
        lfn->name[lfn->sequence * 13] = 0;
    } else if ((raw[0] & 0x3F) != --lfn->sequence || lfn->sequence <= 0) {
        // The test has already counted sequence down, so a refused entry leaves the accumulator
        // out of step. Both callers give up on a negative answer and do not go on with it.
        return -1;
    } else if (raw[13] != lfn->checksum) {
        return -2;
    } else if (raw[12] || raw[26] || raw[27]) {
        return -3;
    }
    int offset = 13 * (lfn->sequence - 1);
    bool ended = false;
    for (int j = 0; j < 13; j++) {
        uint8_t lo = raw[LFN_OFFSETS[j]], hi = raw[LFN_OFFSETS[j] + 1];
        char c;
        // A character with a non-zero high byte is refused. In the entry that ends the name, 0xFF
        // bytes behind the text are padding and are taken as NUL.
        if (hi == 0 && !ended)
            c = char(lo);
        else if (starting && (hi == 0xFF || (hi == 0 && lo == 0)))
            c = 0;
        else
            return -4;
        // A name ends only in its last entry: a NUL before that would hide what follows.
        if (c == 0 && !starting)
            return -4;
        if (c == 0)
            ended = true;
        lfn->name[offset + j] = c;
    }
    // This entry holds the end of the name, so the full length is known before the earlier parts
    // arrive: 13 + 7 = 20.
    if (starting)
        lfn->len = offset + int(strlen(lfn->name + offset));
    return 0;
}

// 1: no short name here; 0: the name, lower-cased, in lfn; -1/-2: a bad base or extension byte.
int short_name_parse(VvfatState *s, LongNameAccumulator *lfn, const VvfatDirEntry &entry)
{
    if (!vvfat_entry_is_short_name(entry))
        return 1;
    // Base and extension are padded with spaces on the right. With lowercase_short_names set,
    // "README  TXT" becomes "readme.txt". A space left inside the trimmed part is refused by the
    // loop below.
    int i = 7;
    while (i >= 0 && entry.name[i] == ' ')
        i--;
    int len = 0;
    for (int j = 0; j <= i; j++) {
        uint8_t c = entry.name[j];
        if (c <= ' ' || c >= 0x80)
            return -1;
        lfn->name[len++] = char(s->lowercase_short_names ? tolower(c) : c);
    }
    int k = 10;
    while (k >= 8 && entry.name[k] == ' ')
        k--;
    if (k >= 8) {
        lfn->name[len++] = '.';
        for (int j = 8; j <= k; j++) {
            uint8_t c = entry.name[j];
            if (c <= ' ' || c >= 0x80)
                return -2;
            lfn->name[len++] = char(s->lowercase_short_names ? tolower(c) : c);
        }
    }
    lfn->name[len] = 0;
    lfn->len = len;
    return 0;
}

// One plain component: a name that would leave its directory makes the file system inconsistent.
bool name_is_component(const LongNameAccumulator &lfn)
{
    // The length must agree with what the parser recorded. A long name whose first part did not
    // arrive still has the NUL that the starting entry put at name[0], so its length is 0 and it
    // is refused.
    int n = int(strlen(lfn.name));
    return n > 0 && n == lfn.len && strcmp(lfn.name, ".") && strcmp(lfn.name, "..") && !strchr(lfn.name, '/');
}

const char *basename_of(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path.c_str() : path.c_str() + slash + 1;
}

bool fat_eof(VvfatState *s, uint32_t v)
{
    // The top eight values end a chain: with an end value of 0xFFF these are 0xFF8 to 0xFFF.
    return v > s->end_of_chain_value - 8;
}

// A chain link that may be followed: a data cluster below the cluster count.
bool link_valid(VvfatState *s, uint32_t v)
{
    return v >= 2 && v < s->cluster_count;
}

uint32_t fat_read(VvfatState *s, const uint8_t *fat, uint32_t c)
{
    // A FAT32 entry has 28 bits in use; the top four are dropped.
    if (s->fat_type == 32)
        return load_le32(fat + size_t(c) * 4) & 0x0FFFFFFF;
    if (s->fat_type == 16)
        return load_le16(fat + size_t(c) * 2);
    // Two FAT12 entries share three bytes. Entry 2 is the low 12 bits of the word at byte 3, entry
    // 3 the high 12 bits of the word at byte 4.
    uint32_t x = load_le16(fat + size_t(c) * 3 / 2);
    return (c & 1 ? x >> 4 : x) & 0xFFF;
}

// The guest's FAT entry; the root's chain is implied. c must be below the cluster count.
uint32_t modified_fat_entry_get(VvfatState *s, uint32_t c)
{
    // The root occupies the clusters from 0 up. With four root clusters the chain is 0, 1, 2, 3
    // and then the end value, whatever the guest's FAT holds there.
    if (c < s->root_directory_clusters)
        return c + 1 == s->root_directory_clusters ? s->end_of_chain_value : c + 1;
    // The answer 0 is neither an end of chain nor a valid link, so a walk that gets here stops.
    if (c >= s->cluster_count)
        return 0;
    return fat_read(s, s->modified_fat.data(), c);
}

uint32_t cluster_to_sector(VvfatState *s, uint32_t c)
{
    return s->data_start_sector + c * s->sectors_per_cluster;
}

void add_commit(VvfatState *s, int action, uint32_t cluster, const std::string &path)
{
    VvfatCommit c = {};
    c.action = action;
    c.cluster = cluster;
    c.path = path;
    s->commits.push_back(c);
}

// Does the overlay hold any sector of cluster c?
bool cluster_was_modified(VvfatState *s, uint32_t c)
{
    uint32_t first = cluster_to_sector(s, c);
    for (uint32_t i = 0; i < s->sectors_per_cluster;) {
        int n = 0;
        if (s->overlay->driver->is_allocated(s->overlay, first + i, int(s->sectors_per_cluster - i), &n))
            return true;
        // Skips the whole run that is_allocated reported as absent. A run length of 0 still moves
        // on by one sector, so the loop ends.
        i += n > 0 ? uint32_t(n) : 1;
    }
    return false;
}

// Copies the sectors of cluster c that the overlay lacks into it, so the cluster's contents stay
// when its host file is rewritten.
int copy_cluster_into_overlay(VvfatState *s, uint32_t c)
{
    // A sector already in the overlay is newer than the host's and is left alone. A failure gives
    // a negative number, which get_cluster_count_for_direntry passes on as its own refusal.
    uint8_t sector[512];
    uint32_t first = cluster_to_sector(s, c);
    for (uint32_t i = 0; i < s->sectors_per_cluster; i++) {
        int n = 0;
        if (s->overlay->driver->is_allocated(s->overlay, first + i, 1, &n))
            continue;
        if (vvfat_read(s->bdev, first + i, sector, 1))
            return -1;
        if (s->overlay->driver->write(s->overlay, first + i, sector, 1))
            return -2;
    }
    return 0;
}

// The cluster count of a file's chain: 0 for an empty file or a cluster used twice, -1 for a chain
// that leaves the disk or meets another object's mapping.
int get_cluster_count_for_direntry(VvfatState *s, const VvfatDirEntry &entry, const std::string &path)
{
    vvfat_close_current_file(s);
    uint32_t cluster = vvfat_entry_begin(entry);
    if (cluster == 0)
        return 0;
    if (!link_valid(s, cluster))
        return -1;
    int index = vvfat_find_mapping_for_cluster(s, cluster);
    if (index >= 0) {
        VvfatMapping &m = s->mapping[size_t(index)];
        // is_consistent flagged the known objects as deleted, and finding one here takes the flag
        // away. A second entry with the same first cluster therefore meets a mapping without the
        // flag and is refused.
        if ((m.mode & VVFAT_MODE_DIRECTORY) || !(m.mode & VVFAT_MODE_DELETED) || m.begin != cluster)
            return -1;
        m.mode &= ~VVFAT_MODE_DELETED;
        // Just the last components are compared. When a parent directory was renamed, that rename
        // moves the file on the host too and needs no operation here.
        if (strcmp(basename_of(m.path), basename_of(path)))
            add_commit(s, VVFAT_ACTION_RENAME, cluster, path);
    } else {
        add_commit(s, VVFAT_ACTION_NEW_FILE, cluster, path);
    }

    bool copy_it = false, was_modified = false;
    int first_mapping_index = -1, current = -1, count = 0;
    uint32_t offset = 0;
    for (;;) {
        // Once copy_it is set, the remaining clusters are copied without being tested for changes.
        if (!copy_it && cluster_was_modified(s, cluster)) {
            // The mapping found last is kept while the chain stays inside it, which saves a search
            // per cluster.
            if (current < 0 || !(s->mapping[size_t(current)].begin <= cluster && cluster < s->mapping[size_t(current)].end))
                current = vvfat_find_mapping_for_cluster(s, cluster);
            if (current >= 0 && !(s->mapping[size_t(current)].mode & VVFAT_MODE_DIRECTORY)) {
                const VvfatMapping &m = s->mapping[size_t(current)];
                // A modified cluster at another place of its chain than in its host file, or a
                // later run of another chain: nothing here says what the guest meant.
                if (offset != m.offset + s->cluster_size * (cluster - m.begin))
                    return -1;
                if (offset == 0) {
                    // The chain starts with a modified cluster of a host file that has another
                    // name. From here on its clusters are saved in the overlay, this one included,
                    // because that host file may change during the commit.
                    if (strcmp(basename_of(m.path), basename_of(path)))
                        copy_it = true;
                    first_mapping_index = current;
                }
                if (m.first_run_index != first_mapping_index && m.offset > 0)
                    return -1;
                // One write-out per file is enough: it records the first modified offset, and
                // commit_one_file rewrites everything from there to the end. Its path stays empty,
                // which handle_commits checks.
                if (!was_modified && !vvfat_entry_is_directory(entry)) {
                    was_modified = true;
                    VvfatCommit c = {};
                    c.action = VVFAT_ACTION_WRITEOUT;
                    c.cluster = vvfat_entry_begin(entry);
                    c.dir_index = m.dir_index;
                    c.modified_offset = offset;
                    s->commits.push_back(c);
                }
            }
        }
        if (copy_it) {
            int ret = copy_cluster_into_overlay(s, cluster);
            if (ret)
                return ret;
        }
        count++;
        // A chain that runs into itself or into another object ends here, so the walk visits no
        // cluster twice and cannot loop for ever. The count 0 does not match a file with a size
        // above zero.
        if (s->used_clusters[cluster] & USED_ANY)
            return 0;
        s->used_clusters[cluster] |= USED_FILE;
        cluster = modified_fat_entry_get(s, cluster);
        if (fat_eof(s, cluster))
            return count;
        if (!link_valid(s, cluster))
            return -1;
        offset += s->cluster_size;
    }
}

// The clusters used by the directory at cluster_num, its files and subdirectories; 0 when the
// guest's file system is not consistent there.
int check_directory_consistency(VvfatState *s, uint32_t cluster_num, const std::string &path)
{
    // Each level lengthens the path, so this limit also bounds the recursion.
    if (path.size() >= PATH_LIMIT)
        return 0;
    std::string path2 = path + "/";
    int index = vvfat_find_mapping_for_cluster(s, cluster_num);
    if (index >= 0) {
        VvfatMapping &m = s->mapping[size_t(index)];
        // The same claim as for files: a directory can be found once per check, at the first
        // cluster of its mapping.
        if (!(m.mode & VVFAT_MODE_DIRECTORY) || !(m.mode & VVFAT_MODE_DELETED) || m.begin != cluster_num)
            return 0;
        m.mode &= ~VVFAT_MODE_DELETED;
        if (strcmp(basename_of(m.path), basename_of(path)))
            add_commit(s, VVFAT_ACTION_RENAME, cluster_num, path);
    } else {
        add_commit(s, VVFAT_ACTION_MKDIR, cluster_num, path);
    }

    std::vector<VvfatDirEntry> entries(vvfat_entries_per_cluster(s));
    // Kept across the clusters of the directory, so a long name whose entries straddle two
    // clusters is still joined.
    LongNameAccumulator lfn;
    lfn_init(&lfn);
    int ret = 0;
    do {
        ret++;
        // Each cluster is claimed before its entries are followed. A directory that links back to
        // one of its parents is stopped here.
        if (s->used_clusters[cluster_num] & USED_ANY) {
            fprintf(stderr, "cluster %d used more than once\n", int(cluster_num));
            return 0;
        }
        s->used_clusters[cluster_num] |= USED_DIRECTORY;
        if (vvfat_read(s->bdev, cluster_to_sector(s, cluster_num), reinterpret_cast<uint8_t *>(entries.data()),
                       int(s->sectors_per_cluster))) {
            fprintf(stderr, "Error fetching direntries\n");
            return 0;
        }
        for (const VvfatDirEntry &e : entries) {
            // An exact comparison, because the attribute of a long-name entry contains the volume
            // bit as well.
            if (e.attributes == VVFAT_ATTR_VOLUME)
                continue;
            if (vvfat_entry_is_long_name(e)) {
                if (vvfat_entry_is_free(e))
                    continue;
                if (long_name_parse(&lfn, e) < 0) {
                    fprintf(stderr, "Error in long name\n");
                    return 0;
                }
                continue;
            }
            if (vvfat_entry_is_free(e) || vvfat_entry_is_dot(e))
                continue;
            // The long name belongs to this entry if it carries the checksum of the short name.
            // Otherwise it is a leftover and the short name replaces it.
            if (vvfat_lfn_checksum(e.name) != lfn.checksum) {
                int err = short_name_parse(s, &lfn, e);
                if (err < 0) {
                    fprintf(stderr, "Error in short name (%d)\n", err);
                    return 0;
                }
            }
            // Used up: the next entry must bring its own long name, even if its short name has the
            // same checksum.
            lfn.checksum = 0x100;
            if (!name_is_component(lfn))
                return 0;
            if (path.size() + 1 + size_t(lfn.len) >= PATH_LIMIT) {
                fprintf(stderr, "Name too long: %s/%s\n", path.c_str(), lfn.name);
                return 0;
            }
            std::string child = path2 + lfn.name;
            if (vvfat_entry_is_directory(e)) {
                uint32_t begin = vvfat_entry_begin(e);
                if (!link_valid(s, begin))
                    return 0;
                int r = check_directory_consistency(s, begin, child);
                // A zero from any depth goes straight up, so one bad entry refuses the whole file
                // system.
                if (r == 0)
                    return 0;
                ret += r;
            } else {
                int n = get_cluster_count_for_direntry(s, e, child);
                // The chain must have just as many clusters as the size needs: 5000 bytes in
                // clusters of 2048 need 3. The 64-bit sum keeps a size near 4 GiB from wrapping.
                if (n < 0 || uint64_t(n) != (uint64_t(e.size) + s->cluster_size - 1) / s->cluster_size)
                    return 0;
                ret += n;
            }
        }
        // The root's own chain is implied; any other link must name a data cluster.
        bool in_root = cluster_num < s->root_directory_clusters;
        cluster_num = modified_fat_entry_get(s, cluster_num);
        if (!fat_eof(s, cluster_num) && !in_root && !link_valid(s, cluster_num))
            return 0;
    } while (!fat_eof(s, cluster_num));
    return ret;
}

// The clusters in use when the guest's file system is consistent and matches the mappings,
// else 0. Records the host operations that would bring the host directory in line.
int is_consistent(VvfatState *s)
{
    // A guest changes the FAT, directories and data in separate writes, so a zero here is normal
    // in the middle of an operation. The walk changes flags and the commit list, not the host
    // directory.
    size_t fat_bytes = size_t(s->sectors_per_fat) * 512;
    if (s->modified_fat.empty())
        s->modified_fat.assign(s->fat.begin(), s->fat.begin() + fat_bytes);
    if (vvfat_read(s->bdev, s->boot_area_sectors, s->modified_fat.data(), int(s->sectors_per_fat))) {
        fprintf(stderr, "Could not copy fat\n");
        return 0;
    }
    // USED_ALLOCATED survives, because it tells of writes since the last commit.
    for (uint32_t i = 0; i < s->cluster_count; i++)
        s->used_clusters[i] &= uint8_t(~USED_ANY);
    s->commits.clear();
    // Everything known is presumed deleted until the walk finds it. Later runs are left out
    // because they share the fate of their first run.
    for (VvfatMapping &m : s->mapping)
        if (m.first_run_index < 0)
            m.mode |= VVFAT_MODE_DELETED;

    int used = check_directory_consistency(s, 0, s->root_path);
    if (used <= 0)
        return 0;
    int check = 0;
    for (uint32_t i = s->root_directory_clusters; i < s->cluster_count; i++) {
        // A cluster in use in the FAT must have been reached through some directory; a lost chain
        // means that the guest has not finished.
        if (modified_fat_entry_get(s, i)) {
            if (!(s->used_clusters[i] & USED_ANY))
                return 0;
            check++;
        }
        // Written to, yet part of no file or directory. A commit empties the overlay and would
        // lose this data, so it has to wait.
        if (s->used_clusters[i] == USED_ALLOCATED)
            return 0;
    }
    // The walk counted the root's clusters and the loop above did not, so they are added before
    // the two totals are compared.
    if (check + int(s->root_directory_clusters) != used)
        return 0;
    return used;
}

// Host operations, all beneath the shared directory.

// Opens the directory holding path's last component, walking from the shared root one plain
// component at a time without following links; answers the descriptor or -errno.
int host_parent(VvfatState *s, const std::string &path, std::string *base)
{
    // The root must be followed by a slash and at least one character. With the root "/share", the
    // path "/shared/x" has the right prefix but a "d" where the slash belongs.
    if (path.compare(0, s->root_path.size(), s->root_path) || path.size() <= s->root_path.size() + 1 ||
        path[s->root_path.size()] != '/')
        return -EINVAL;
    // Opened at first use and kept until vvfat_free_write_support, so later operations start from
    // the same directory even if its path changes meanwhile.
    if (s->root_fd < 0) {
        s->root_fd = open(s->root_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (s->root_fd < 0)
            return -errno;
    }
    std::string rest = path.substr(s->root_path.size() + 1);
    // The loop closes each descriptor it leaves behind. Working on a duplicate keeps root_fd open
    // for the next call.
    int fd = dup(s->root_fd);
    if (fd < 0)
        return -errno;
    for (;;) {
        size_t slash = rest.find('/');
        std::string comp = rest.substr(0, slash);
        // An empty component comes from a double slash or a slash at the end.
        if (comp.empty() || comp == "." || comp == "..") {
            close(fd);
            return -EINVAL;
        }
        // The last component is not opened. The caller gets its name and owns the descriptor of
        // the directory that holds it.
        if (slash == std::string::npos) {
            *base = comp;
            return fd;
        }
        int next = openat(fd, comp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // Saved at once, because close may change errno.
        int err = errno;
        close(fd);
        if (next < 0)
            return -err;
        fd = next;
        rest = rest.substr(slash + 1);
    }
}

// Resolves both parents separately, so the object may move between directories. An existing file
// under the new name is replaced, as renameat does.
int host_rename(VvfatState *s, const std::string &from, const std::string &to)
{
    std::string from_base, to_base;
    int from_dir = host_parent(s, from, &from_base);
    if (from_dir < 0)
        return from_dir;
    int to_dir = host_parent(s, to, &to_base);
    if (to_dir < 0) {
        close(from_dir);
        return to_dir;
    }
    int ret = renameat(from_dir, from_base.c_str(), to_dir, to_base.c_str()) ? -errno : 0;
    close(from_dir);
    close(to_dir);
    return ret;
}

// Runs op(parent descriptor, last component) beneath the shared directory.
template <typename Op> int at_parent(VvfatState *s, const std::string &path, Op op)
{
    std::string base;
    int dir = host_parent(s, path, &base);
    if (dir < 0)
        return dir;
    // The operation must turn errno into its result itself; by the time at_parent returns, close
    // may have overwritten it.
    int ret = op(dir, base.c_str());
    close(dir);
    return ret;
}

int host_mkdir(VvfatState *s, const std::string &path)
{
    return at_parent(s, path, [](int dir, const char *base) { return mkdirat(dir, base, 0755) ? -errno : 0; });
}

int host_remove(VvfatState *s, const std::string &path, bool directory)
{
    return at_parent(s, path, [directory](int dir, const char *base) {
        // A directory goes only when it is empty. The -ENOTEMPTY from one that is not makes
        // delete_removed_files try it again later.
        return unlinkat(dir, base, directory ? AT_REMOVEDIR : 0) ? -errno : 0;
    });
}

int host_open_for_write(VvfatState *s, const std::string &path)
{
    return at_parent(s, path, [](int dir, const char *base) {
        // Creates a missing file but does not truncate an existing one, because commit_one_file
        // may start at an offset and rely on the bytes before it. A symbolic link as last
        // component is refused. The caller closes the descriptor.
        int fd = openat(dir, base, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
        return fd < 0 ? -errno : fd;
    });
}

// Index maintenance of the mapping and directory arrays.

void shift_mapping_indices(VvfatState *s, int at, int delta)
{
    // Mappings refer to each other by position, so an insertion or removal must correct these
    // numbers. A parent_index is adjusted for directories alone.
    for (VvfatMapping &m : s->mapping) {
        if (m.first_run_index >= at)
            m.first_run_index += delta;
        if ((m.mode & VVFAT_MODE_DIRECTORY) && m.parent_index >= at)
            m.parent_index += delta;
    }
    if (s->current_mapping >= at)
        s->current_mapping += delta;
}

// Inserts a one-cluster mapping at its sorted place; answers its index.
int insert_mapping(VvfatState *s, uint32_t begin)
{
    // The array stays sorted by first cluster; commit_mappings relies on a mapping's neighbour
    // being the next one on the disk. Callers must raise any index they hold that is at or above
    // the answer, and must take references into the array again.
    size_t at = 0;
    while (at < s->mapping.size() && s->mapping[at].begin < begin)
        at++;
    shift_mapping_indices(s, int(at), 1);
    VvfatMapping m = {};
    m.begin = begin;
    m.end = begin + 1;
    m.first_run_index = -1;
    m.parent_index = -1;
    s->mapping.insert(s->mapping.begin() + long(at), m);
    return int(at);
}

// Later runs that still point at index are not adjusted, so remove_object takes those away before
// it removes the first run.
void remove_mapping(VvfatState *s, int index)
{
    // Closed while current_mapping still names this element; after the erase the number would mean
    // its successor.
    if (s->current_mapping == index)
        vvfat_close_current_file(s);
    s->mapping.erase(s->mapping.begin() + index);
    shift_mapping_indices(s, index + 1, -1);
}

// Corrects the positions that mappings hold in the directory array: dir_index, the object's own
// entry, and first_dir_index, the start of a directory's slice.
void shift_dir_indices(VvfatState *s, int at, int delta)
{
    for (VvfatMapping &m : s->mapping) {
        if (m.dir_index >= at)
            m.dir_index += delta;
        if ((m.mode & VVFAT_MODE_DIRECTORY) && m.first_dir_index >= at)
            m.first_dir_index += delta;
    }
}

void insert_direntries(VvfatState *s, int at, int count)
{
    s->directory.insert(s->directory.begin() + at, size_t(count), VvfatDirEntry{});
    shift_dir_indices(s, at, count);
}

// Indices behind the removed range move down. One that points into the range is left as it is, so
// callers check for that case first.
void remove_direntries(VvfatState *s, int at, int count)
{
    s->directory.erase(s->directory.begin() + at, s->directory.begin() + at + count);
    shift_dir_indices(s, at + count, -count);
}

int find_first_run(VvfatState *s, const std::string &path)
{
    for (size_t i = 0; i < s->mapping.size(); i++)
        if (s->mapping[i].first_run_index < 0 && s->mapping[i].path == path)
            return int(i);
    return -1;
}

// A directory renamed on the host moved everything below it: their paths follow.
void rename_paths(VvfatState *s, const std::string &from, const std::string &to)
{
    for (VvfatMapping &m : s->mapping) {
        if (m.path == from)
            m.path = to;
        else if (m.path.size() > from.size() && !m.path.compare(0, from.size(), from) && m.path[from.size()] == '/')
            m.path = to + m.path.substr(from.size());
    }
}

// Carries out the operations that later steps need in place and takes them off the list; the file
// contents remain for handle_commits. The check records a directory before what it contains, so a
// parent exists by the time its child is made.
int handle_renames_and_mkdirs(VvfatState *s)
{
    for (size_t i = 0; i < s->commits.size();) {
        VvfatCommit &c = s->commits[i];
        if (c.action == VVFAT_ACTION_RENAME) {
            int index = vvfat_find_mapping_for_cluster(s, c.cluster);
            if (index < 0)
                return -2;
            // A copy, because rename_paths changes the mapping's path while it still compares
            // against the old one.
            std::string old_path = s->mapping[size_t(index)].path;
            if (host_rename(s, old_path, c.path))
                return -2;
            rename_paths(s, old_path, c.path);
            s->commits.erase(s->commits.begin() + long(i));
        } else if (c.action == VVFAT_ACTION_MKDIR) {
            if (host_mkdir(s, c.path))
                return -5;
            std::string parent = c.path.substr(0, c.path.rfind('/'));
            int parent_index = find_first_run(s, parent);
            if (parent_index < 0 || vvfat_find_mapping_for_cluster(s, c.cluster) >= 0)
                return -6;
            int index = insert_mapping(s, c.cluster);
            // The insertion moved the parent up if it stood at or behind the new place.
            if (parent_index >= index)
                parent_index++;
            VvfatMapping &m = s->mapping[size_t(index)];
            m.mode = VVFAT_MODE_DIRECTORY;
            m.path = c.path;
            m.parent_index = parent_index;
            // The new directory gets a slice of one cluster at the end of the array.
            // commit_direntries fills it and makes it longer if the guest's chain is longer.
            m.first_dir_index = int(s->directory.size());
            m.dir_index = -1;
            s->directory.resize(s->directory.size() + vvfat_entries_per_cluster(s));
            s->commits.erase(s->commits.begin() + long(i));
        } else {
            i++;
        }
    }
    return 0;
}

// The mappings of the object at first_cluster follow its chain in the guest's FAT: one mapping
// per run of consecutive clusters, later runs carrying the first run's path and mode.
int commit_mappings(VvfatState *s, uint32_t first_cluster, int dir_index)
{
    // The object must already have a mapping that begins at its first cluster. On success the mode
    // is set afresh, so a deletion flag does not survive.
    int first = vvfat_find_mapping_for_cluster(s, first_cluster);
    if (first < 0 || s->mapping[size_t(first)].begin != first_cluster)
        return -1;
    {
        VvfatMapping &m = s->mapping[size_t(first)];
        m.first_run_index = -1;
        m.dir_index = dir_index;
        // Entry 0 of the directory array stands for the root itself.
        m.mode = (dir_index == 0 || vvfat_entry_is_directory(s->directory[size_t(dir_index)])) ? VVFAT_MODE_DIRECTORY
                                                                                                 : VVFAT_MODE_NORMAL;
    }
    int current = first;
    uint32_t c = first_cluster;
    // The step count bounds a chain that loops; running out of steps is a failure.
    for (uint32_t steps = 0; steps <= s->cluster_count; steps++) {
        uint32_t d = c;
        uint32_t next;
        // Extends the run while the links are consecutive. The chain 5, 6, 7, 9 gives the runs 5
        // to 7 and 9 alone; end is exclusive, so they are stored as 5..8 and 9..10.
        while ((next = modified_fat_entry_get(s, d)) == d + 1 && d + 1 < s->cluster_count)
            d++;
        VvfatMapping *m = &s->mapping[size_t(current)];
        // Runs now covered by this one are gone; one reaching past it keeps what lies beyond.
        while (size_t(current) + 1 < s->mapping.size() && s->mapping[size_t(current) + 1].begin <= d) {
            VvfatMapping &after = s->mapping[size_t(current) + 1];
            if (after.end > d + 1) {
                // If this run ends at cluster 8 and the next mapping covers 7 to 11, two clusters
                // are cut: it now begins at 9 and its offset grows by two clusters.
                uint32_t cut = d + 1 - after.begin;
                if (after.mode & VVFAT_MODE_DIRECTORY)
                    after.first_dir_index += int(cut * vvfat_entries_per_cluster(s));
                else
                    after.offset += cut * s->cluster_size;
                after.begin = d + 1;
                break;
            }
            // The mapping at current + 1 is about to go, so a head that stands behind it moves
            // down by one.
            if (first > current + 1)
                first--;
            remove_mapping(s, current + 1);
            m = &s->mapping[size_t(current)];
        }
        m->end = d + 1;
        if (fat_eof(s, next))
            return 0;
        if (!link_valid(s, next))
            return -1;
        int index = vvfat_find_mapping_for_cluster(s, next);
        // Another mapping covers the next cluster but starts earlier. It is cut to end there, so
        // that this run can have a mapping of its own.
        if (index >= 0 && s->mapping[size_t(index)].begin < next) {
            s->mapping[size_t(index)].end = next;
            index = -1;
        }
        if (index < 0) {
            index = insert_mapping(s, next);
            // Both positions are corrected for the mapping just inserted. The references below are
            // taken after that, because the insertion may have moved the whole array.
            if (first >= index)
                first++;
            if (current >= index)
                current++;
        }
        const VvfatMapping &prev = s->mapping[size_t(current)];
        const VvfatMapping &head = s->mapping[size_t(first)];
        VvfatMapping &run = s->mapping[size_t(index)];
        run.dir_index = head.dir_index;
        run.path = head.path;
        run.mode = head.mode;
        run.write_protected = head.write_protected;
        run.through_link = head.through_link;
        run.first_run_index = first;
        if (run.mode & VVFAT_MODE_DIRECTORY) {
            run.first_dir_index = prev.first_dir_index + int(vvfat_entries_per_cluster(s) * (prev.end - prev.begin));
            run.parent_index = head.parent_index;
        } else {
            // The run continues where the previous one stopped: behind three clusters of 2048
            // bytes at offset 0 it starts at 6144.
            run.offset = prev.offset + (prev.end - prev.begin) * s->cluster_size;
        }
        current = index;
        c = next;
    }
    return -1;
}

// Clusters of the directory whose first run is index, as its slice of `directory` holds them.
uint32_t mapped_cluster_count(VvfatState *s, int index)
{
    // Runs of one object are not always neighbours in the array, so all mappings are looked at.
    uint32_t n = 0;
    for (size_t i = 0; i < s->mapping.size(); i++)
        if (int(i) == index || s->mapping[i].first_run_index == index)
            n += s->mapping[i].end - s->mapping[i].begin;
    return n;
}

// Brings one directory in memory up to the guest's state: it fits the slice to the new chain
// length, reads the entries, rebuilds the mappings and then descends into the subdirectories. The
// parent must be done first, since dir_index points at this directory's entry in the parent's
// slice.
int commit_direntries(VvfatState *s, int dir_index, int parent_mapping_index, int depth)
{
    if (depth > PATH_LIMIT / 2 || dir_index < 0 || size_t(dir_index) >= s->directory.size())
        return -1;
    uint32_t first_cluster = dir_index == 0 ? 0 : vvfat_entry_begin(s->directory[size_t(dir_index)]);
    int index = vvfat_find_mapping_for_cluster(s, first_cluster);
    if (index < 0 || s->mapping[size_t(index)].begin != first_cluster ||
        !(s->mapping[size_t(index)].mode & VVFAT_MODE_DIRECTORY))
        return -1;
    s->mapping[size_t(index)].parent_index = parent_mapping_index;
    int first_dir_index = s->mapping[size_t(index)].first_dir_index;
    if (first_dir_index < 0 || size_t(first_dir_index) > s->directory.size())
        return -1;

    uint32_t old_count, new_count;
    // The root has a fixed size and no entry that names its first cluster.
    if (first_cluster == 0) {
        old_count = new_count = s->root_directory_clusters;
    } else {
        old_count = mapped_cluster_count(s, index);
        new_count = 0;
        for (uint32_t c = first_cluster; !fat_eof(s, c); c = modified_fat_entry_get(s, c)) {
            // The count limit stops a chain that loops.
            if (!link_valid(s, c) || new_count > s->cluster_count)
                return -1;
            new_count++;
        }
    }
    int factor = int(vvfat_entries_per_cluster(s));
    // The slice must lie inside the array before clusters are read into it.
    if (size_t(first_dir_index) + size_t(factor) * old_count > s->directory.size())
        return -1;
    // The directory's own entry (in its parent's slice) moves with the items after the change.
    if (new_count > old_count) {
        // The change is made at the end of the slice. With 64 entries per cluster, a slice at 128
        // that grows from one cluster to two gets 64 empty entries at 192.
        int point = first_dir_index + factor * int(old_count), delta = factor * int(new_count - old_count);
        insert_direntries(s, point, delta);
        if (dir_index >= point && first_cluster != 0)
            dir_index += delta;
    } else if (new_count < old_count) {
        int point = first_dir_index + factor * int(new_count), delta = factor * int(old_count - new_count);
        // The directory's own entry would be among those removed, so the arrays do not fit
        // together.
        if (dir_index >= point && dir_index < point + delta && first_cluster != 0)
            return -1;
        remove_direntries(s, point, delta);
        if (dir_index >= point + delta && first_cluster != 0)
            dir_index -= delta;
    }
    // Fetched again, since the insertion or removal may have shifted it.
    first_dir_index = s->mapping[size_t(index)].first_dir_index;

    int at = first_dir_index;
    for (uint32_t c = first_cluster, i = 0; i < new_count; i++, c = modified_fat_entry_get(s, c)) {
        int ret = vvfat_read(s->bdev, cluster_to_sector(s, c), reinterpret_cast<uint8_t *>(&s->directory[size_t(at)]),
                             int(s->sectors_per_cluster));
        if (ret)
            return ret;
        at += factor;
    }
    if (first_cluster == 0 && memcmp(s->directory[0].name, "ORVA", 4))
        return -1;
    int ret = commit_mappings(s, first_cluster, dir_index);
    if (ret)
        return ret;

    // Subdirectories by their first clusters: the arrays move as each is committed.
    std::vector<uint32_t> children;
    for (int i = first_dir_index; i < first_dir_index + factor * int(new_count); i++) {
        const VvfatDirEntry &e = s->directory[size_t(i)];
        if (vvfat_entry_is_directory(e) && !vvfat_entry_is_free(e) && !vvfat_entry_is_dot(e) &&
            e.attributes != VVFAT_ATTR_VOLUME)
            children.push_back(vvfat_entry_begin(e));
    }
    for (uint32_t child : children) {
        // Looked up anew for each child: committing the previous one may have moved this
        // directory's mapping, its slice and the entries in it.
        int self = vvfat_find_mapping_for_cluster(s, first_cluster);
        int start = s->mapping[size_t(self)].first_dir_index;
        int child_index = -1;
        for (int i = start; i < start + factor * int(new_count) && child_index < 0; i++) {
            const VvfatDirEntry &e = s->directory[size_t(i)];
            if (vvfat_entry_is_directory(e) && !vvfat_entry_is_free(e) && !vvfat_entry_is_dot(e) &&
                vvfat_entry_begin(e) == child)
                child_index = i;
        }
        if (child_index < 0)
            return -1;
        ret = commit_direntries(s, child_index, self, depth + 1);
        if (ret)
            return ret;
    }
    return 0;
}

// Writes the file's data from offset to its end into the host file, sets the length and then
// rebuilds the mappings. The offset must be a multiple of the cluster size, and the file's mapping
// must already carry its host path.
int commit_one_file(VvfatState *s, int dir_index, uint32_t offset)
{
    if (dir_index < 0 || size_t(dir_index) >= s->directory.size())
        return -1;
    const VvfatDirEntry entry = s->directory[size_t(dir_index)];
    uint32_t first = vvfat_entry_begin(entry);
    uint32_t size = entry.size;
    int index = vvfat_find_mapping_for_cluster(s, first);
    if (index < 0 || s->mapping[size_t(index)].begin != first || offset % s->cluster_size)
        return -1;
    uint32_t c = first;
    // Follows the chain to the cluster at offset: with clusters of 2048 bytes, 4096 means two
    // links.
    for (uint32_t i = 0; i < offset; i += s->cluster_size) {
        c = modified_fat_entry_get(s, c);
        if (!link_valid(s, c))
            return -1;
    }
    std::string path = s->mapping[size_t(index)].path;
    vvfat_close_current_file(s);
    int fd = host_open_for_write(s, path);
    if (fd < 0) {
        fprintf(stderr, "Could not open %s... (%s, %d)\n", path.c_str(), strerror(-fd), -fd);
        return fd;
    }
    if (lseek(fd, off_t(offset), SEEK_SET) != off_t(offset)) {
        close(fd);
        return -3;
    }
    std::vector<uint8_t> buf(s->cluster_size);
    while (offset < size) {
        // Tested before each read, because the size may promise more data than the chain holds.
        if (!link_valid(s, c)) {
            close(fd);
            return -1;
        }
        uint32_t rest = size - offset < s->cluster_size ? size - offset : s->cluster_size;
        // Reads whole sectors but writes just the bytes that belong to the file: for a rest of 700
        // bytes, two sectors are read and 700 bytes written.
        int ret = vvfat_read(s->bdev, cluster_to_sector(s, c), buf.data(), int((rest + 511) / 512));
        if (ret < 0) {
            close(fd);
            return ret;
        }
        if (write(fd, buf.data(), rest) != ssize_t(rest)) {
            close(fd);
            return -2;
        }
        offset += rest;
        c = modified_fat_entry_get(s, c);
    }
    // Cuts off what the host file had beyond the new size. When offset is not below size, the loop
    // is skipped and this is the whole change.
    if (ftruncate(fd, off_t(size))) {
        perror("ftruncate()");
        close(fd);
        return -4;
    }
    close(fd);
    // Last, because the reads above still depend on the old mappings for clusters that the overlay
    // does not hold.
    return commit_mappings(s, first, dir_index);
}

// Writes the file contents that the check asked for. Directories must be committed before this,
// since both actions find the size and first cluster in the refreshed entries. The list is emptied
// on failure too; the next check builds a new one.
int handle_commits(VvfatState *s)
{
    int fail = 0;
    for (size_t i = 0; i < s->commits.size() && !fail; i++) {
        VvfatCommit c = s->commits[i];
        if (c.action == VVFAT_ACTION_WRITEOUT) {
            int index = vvfat_find_mapping_for_cluster(s, c.cluster);
            if (index < 0 || s->mapping[size_t(index)].begin != c.cluster || !c.path.empty() ||
                commit_one_file(s, s->mapping[size_t(index)].dir_index, c.modified_offset))
                fail = -3;
        } else if (c.action == VVFAT_ACTION_NEW_FILE) {
            // A new file is recorded by its first cluster alone, so its entry is searched for in
            // the refreshed directories.
            int item = -1;
            for (size_t j = 0; j < s->directory.size() && item < 0; j++) {
                const VvfatDirEntry &e = s->directory[j];
                if (vvfat_entry_is_short_name(e) && !vvfat_entry_is_directory(e) && vvfat_entry_begin(e) == c.cluster)
                    item = int(j);
            }
            if (item < 0) {
                fail = -6;
                continue;
            }
            int index = vvfat_find_mapping_for_cluster(s, c.cluster);
            // The cluster falls inside an older mapping, which is cut to end before it so that the
            // new file gets its own.
            if (index >= 0 && s->mapping[size_t(index)].begin < c.cluster) {
                s->mapping[size_t(index)].end = c.cluster;
                index = -1;
            }
            if (index < 0)
                index = insert_mapping(s, c.cluster);
            // Filled in before commit_one_file, which takes the host path from this mapping.
            VvfatMapping &m = s->mapping[size_t(index)];
            m.path = c.path;
            m.write_protected = false;
            m.through_link = false;
            m.mode = VVFAT_MODE_NORMAL;
            m.offset = 0;
            m.dir_index = item;
            if (commit_one_file(s, item, 0))
                fail = -7;
        } else {
            fail = -2;
        }
    }
    s->commits.clear();
    return fail;
}

// Is path named by an object the check found (a mapping not flagged deleted)?
bool path_still_named(VvfatState *s, const std::string &path)
{
    // A guest may replace a file by deleting it and creating another under the same name. The host
    // path then holds the new contents and must not be removed along with the old object.
    for (const VvfatMapping &m : s->mapping)
        if (!(m.mode & VVFAT_MODE_DELETED) && m.path == path)
            return true;
    return false;
}

// Removes mapping index and the later runs of its object.
void remove_object(VvfatState *s, int index)
{
    // Runs downwards, so an erase does not move the elements still to be visited, and removes the
    // first run last, while the others can still be recognised by its index.
    for (int j = int(s->mapping.size()) - 1; j > index; j--)
        if (s->mapping[size_t(j)].first_run_index == index)
            remove_mapping(s, j);
    remove_mapping(s, index);
}

// Removes on the host what the check did not find again. A directory can stand before its contents
// in the array, so one that is not empty is put off and tried again, as long as the last pass
// removed something. One that still holds other host files is left in place without an error.
int delete_removed_files(VvfatState *s)
{
    int deferred = 0, deleted = 0;
    do {
        deferred = deleted = 0;
        // Starts behind mapping 0, the root, which is not to be removed.
        for (int i = 1; i < int(s->mapping.size()); i++) {
            VvfatMapping &m = s->mapping[size_t(i)];
            if (!(m.mode & VVFAT_MODE_DELETED))
                continue;
            // A copy, because remove_object destroys the mapping.
            std::string path = m.path;
            bool named = path_still_named(s, path);
            if (m.mode & VVFAT_MODE_DIRECTORY) {
                int ret = named ? 0 : host_remove(s, path, true);
                if (ret == -ENOTEMPTY) {
                    deferred++;
                    continue;
                }
                // An object already gone from the host counts as removed.
                if (ret && ret != -ENOENT)
                    return -1;
                // Its slice of `directory` ends where the next directory's begins.
                int from = m.first_dir_index, to = int(s->directory.size());
                for (const VvfatMapping &o : s->mapping)
                    if ((o.mode & VVFAT_MODE_DIRECTORY) && o.first_dir_index > from && o.first_dir_index < to)
                        to = o.first_dir_index;
                remove_object(s, i);
                if (from >= 0 && from < to && !named)
                    remove_direntries(s, from, to - from);
            } else {
                int ret = named ? 0 : host_remove(s, path, false);
                if (ret && ret != -ENOENT)
                    return -1;
                remove_object(s, i);
            }
            deleted++;
            // The next mapping has slid into this place, so the same index is visited again.
            i--;
        }
    } while (deferred && deleted);
    return 0;
}

// An object the check did not find again: the guest deleted it.
bool anything_deleted(VvfatState *s)
{
    for (size_t i = 1; i < s->mapping.size(); i++)
        if (s->mapping[i].mode & VVFAT_MODE_DELETED)
            return true;
    return false;
}

// The order matters. Renames and new directories come first, so that the paths exist; the
// directory entries follow, then the file contents that rely on them, and deletions last. A
// failure returns before the overlay is emptied, so the guest's writes are still there.
int do_commit(VvfatState *s)
{
    // A deletion alone records no host operation, yet must reach the host too.
    if (s->commits.empty() && !anything_deleted(s))
        return 0;
    vvfat_close_current_file(s);
    int ret = handle_renames_and_mkdirs(s);
    if (ret) {
        fprintf(stderr, "Error handling renames (%d)\n", ret);
        return ret;
    }
    // From here on the committed FAT is the guest's one.
    memcpy(s->fat.data(), s->modified_fat.data(), s->modified_fat.size());
    ret = commit_direntries(s, 0, -1, 0);
    if (ret) {
        fprintf(stderr, "Fatal: error while committing (%d)\n", ret);
        return ret;
    }
    ret = handle_commits(s);
    if (ret) {
        fprintf(stderr, "Error handling commits (%d)\n", ret);
        return ret;
    }
    ret = delete_removed_files(s);
    if (ret) {
        fprintf(stderr, "Error deleting\n");
        return ret;
    }
    // The host files now hold the data, so the overlay and the marks that tell of pending writes
    // are cleared.
    ret = s->overlay->driver->make_empty(s->overlay);
    std::fill(s->used_clusters.begin(), s->used_clusters.end(), 0);
    return ret;
}

// Answers -1 without touching the host directory when the guest is in the middle of a change.
int vvfat_try_commit(VvfatState *s)
{
    vvfat_close_current_file(s);
    if (!is_consistent(s))
        return -1;
    return do_commit(s);
}

// The sector and its data are ignored, because a commit takes everything from the overlay at once.
// The first call after a guest write does the work, and further calls repeat its result until
// vvfat_write resets the flag.
int write_target_write(BlockDeviceState *bs, int64_t, const uint8_t *, int)
{
    VvfatState *s = static_cast<WriteTargetState *>(bs->driver_state)->vvfat;
    if (!s->checked_since_write) {
        s->last_check = vvfat_try_commit(s);
        s->checked_since_write = true;
    }
    return s->last_check;
}

// Clears the pointer as well, so that vvfat_free_write_support does not delete the overlay a
// second time.
void write_target_close(BlockDeviceState *bs)
{
    VvfatState *s = static_cast<WriteTargetState *>(bs->driver_state)->vvfat;
    if (s->overlay) {
        bdrv_delete(s->overlay);
        s->overlay = nullptr;
    }
}

BlockDriver vvfat_write_target = {
    .format_name = "vvfat_write_target",
    .instance_size = sizeof(WriteTargetState),
    .write = write_target_write,
    .close = write_target_close,
};

// Refusals of a write before anything is stored: the boot area, a write-protected file's data,
// a malformed long name or a changed entry of a read-only file. 0 when the write may go on.
int check_write(VvfatState *s, int64_t sector_num, const uint8_t *buf, int nb_sectors, int64_t first, int64_t last)
{
    for (int64_t c = first; c <= last; c++) {
        // Clusters below 0 are the FAT sectors in front of the data area, which have no mapping.
        if (c < 0)
            continue;
        int index = vvfat_find_mapping_for_cluster(s, uint32_t(c));
        if (index < 0)
            continue;
        const VvfatMapping &m = s->mapping[size_t(index)];
        if (m.write_protected) {
            fprintf(stderr, "Tried to write to write-protected file %s\n", m.path.c_str());
            return -1;
        }
        if (m.mode & VVFAT_MODE_DIRECTORY) {
            int64_t begin = cluster_to_sector(s, m.begin);
            int64_t end = cluster_to_sector(s, m.end);
            // The mapping and the write may overlap in part; begin and end become the sectors that
            // both have.
            if (begin < sector_num)
                begin = sector_num;
            if (end > sector_num + nb_sectors)
                end = sector_num + nb_sectors;
            // A sector holds 16 entries of 32 bytes, so a write that starts two sectors into the
            // directory is compared from its 32nd entry on.
            int64_t dir_index = m.first_dir_index + 16 * (begin - cluster_to_sector(s, m.begin));
            auto *entries = reinterpret_cast<const VvfatDirEntry *>(buf + 512 * (begin - sector_num));
            LongNameAccumulator lfn;
            lfn_init(&lfn);
            for (int64_t k = 0; k < (end - begin) * 16; k++) {
                const VvfatDirEntry &e = entries[k];
                if (long_name_parse(&lfn, e) < 0) {
                    fprintf(stderr, "Warning: non-ASCII filename\n");
                    return -1;
                }
                if (vvfat_entry_is_short_name(e) && (e.attributes & VVFAT_ATTR_READ_ONLY)) {
                    size_t at = size_t(dir_index + k);
                    // An entry marked read-only must equal the known one byte for byte. Rewriting
                    // the sector around it is allowed; changing, moving or adding such an entry is
                    // not.
                    if (at >= s->directory.size() || memcmp(&e, &s->directory[at], sizeof e)) {
                        fprintf(stderr, "Warning: tried to write to write-protected file\n");
                        return -1;
                    }
                }
            }
        }
        // The rest of this mapping has been covered, so the loop goes on with the cluster behind
        // it.
        c = m.end - 1;
    }
    return 0;
}

int64_t floor_div(int64_t a, int64_t b)
{
    // C++ division rounds towards zero, which would count the sectors just before the data area as
    // cluster 0. With 8 sectors per cluster, -3 gives -1 here. b must be positive.
    return a >= 0 ? a / b : -((-a + b - 1) / b);
}

} // namespace

// Creates the overlay in a temporary file and hangs the commit target behind the device. It
// answers -1 on failure, with s->overlay cleared if it had been set.
int vvfat_enable_overlay(VvfatState *s)
{
    // One mark per cluster over the whole disk, with nothing pending.
    s->used_clusters.assign(s->sector_count / s->sectors_per_cluster, 0);
    s->commits.clear();
    char path[1024], dir[1024];
    if (bdrv_make_temp_file(path, sizeof path, dir, sizeof dir) < 0)
        return -1;
    BlockDriver *ocow = bdrv_find_format("ocow");
    ImageOptionParam *options = ocow ? image_options_parse("", ocow->create_options, nullptr) : nullptr;
    if (!options) {
        bdrv_remove_temp_file(path, dir);
        return -1;
    }
    image_option_set_int(options, "size", uint64_t(s->sector_count) * 512);
    image_option_set(options, "backing_file", "fat:");
    int ret = bdrv_create(ocow, path, options);
    image_options_free(options);
    if (ret < 0) {
        bdrv_remove_temp_file(path, dir);
        return -1;
    }
    s->overlay = bdrv_new("");
    ret = bdrv_open_fmt(s->overlay, path, 0, ocow);
    // The open descriptor keeps the overlay's data; its name goes at once.
    bdrv_remove_temp_file(path, dir);
    if (ret < 0) {
        bdrv_delete(s->overlay);
        s->overlay = nullptr;
        return -1;
    }
    BlockDeviceState *target = bdrv_new("");
    // The target is put together by hand instead of being opened, so its driver and state are set
    // here and the state is pointed back at the disk.
    target->driver = &vvfat_write_target;
    target->driver_state = mem_alloc_zeroed(sizeof(WriteTargetState));
    static_cast<WriteTargetState *>(target->driver_state)->vvfat = s;
    target->growable = 1;
    s->bdev->backing_device = target;
    return 0;
}

void vvfat_free_write_support(VvfatState *s)
{
    // Checks the driver, so that a backing device of another kind is left alone.
    if (s->bdev && s->bdev->backing_device && s->bdev->backing_device->driver == &vvfat_write_target) {
        bdrv_delete(s->bdev->backing_device);
        s->bdev->backing_device = nullptr;
    }
    if (s->overlay) {
        bdrv_delete(s->overlay);
        s->overlay = nullptr;
    }
    if (s->root_fd >= 0) {
        close(s->root_fd);
        // Marks the descriptor as not open; host_parent tests for a negative value.
        s->root_fd = -1;
    }
}

namespace {

// The boot sector's dirty-state byte, which a guest's FAT driver sets at mount and clears at
// unmount (the FAT12/16 and the FAT32 layouts keep it in different places).
size_t state_byte_offset(const VvfatState *s) { return s->fat_type == 32 ? 65 : 37; }

bool is_boot_sector(const VvfatState *s, int64_t sector_num, int nb_sectors)
{
    // The boot sector is the last sector of the boot area: with 64 such sectors it is sector 63. A
    // longer write that includes it does not count.
    return nb_sectors == 1 && sector_num == int64_t(s->boot_area_sectors) - 1;
}

// A write of the boot sector that changes its dirty-state byte alone is kept in the layout's
// memory, in either mode; the host directory never sees it. Any other change is not taken.
bool took_state_byte(VvfatState *s, int64_t sector_num, const uint8_t *buf, int nb_sectors)
{
    if (!is_boot_sector(s, sector_num, nb_sectors))
        return false;
    uint8_t *boot = s->boot_area + (s->boot_area_sectors - 1) * 512;
    size_t at = state_byte_offset(s);
    // Compares everything before and after the state byte. A write that changes nothing at all is
    // taken too.
    if (memcmp(boot, buf, at) || memcmp(boot + at + 1, buf + at + 1, 512 - at - 1))
        return false;
    boot[at] = buf[at];
    return true;
}

}  // namespace

// Judges the position alone. vvfat_write still compares the contents and, without an overlay,
// refuses any other change.
int vvfat_read_only_write_allowed(BlockDeviceState *bs, int64_t sector_num, int nb_sectors)
{
    return is_boot_sector(static_cast<VvfatState *>(bs->driver_state), sector_num, nb_sectors);
}

int vvfat_write(BlockDeviceState *bs, int64_t sector_num, const uint8_t *buf, int nb_sectors)
{
    VvfatState *s = static_cast<VvfatState *>(bs->driver_state);
    vvfat_close_current_file(s);
    // Comes before the test for an overlay, so that a disk shared read-only can take this write as
    // well.
    if (took_state_byte(s, sector_num, buf, nb_sectors))
        return 0;
    if (!s->overlay || sector_num < s->boot_area_sectors || nb_sectors <= 0)
        return -1;
    // First and last cluster touched. They are negative when the write begins or ends in the FAT
    // sectors before the data area.
    int64_t first = floor_div(sector_num - s->data_start_sector, s->sectors_per_cluster);
    int64_t last = floor_div(sector_num + nb_sectors - 1 - s->data_start_sector, s->sectors_per_cluster);
    if (check_write(s, sector_num, buf, nb_sectors, first, last))
        return -1;
    int ret = s->overlay->driver->write(s->overlay, sector_num, buf, nb_sectors);
    if (ret < 0) {
        fprintf(stderr, "Error writing to ocow backend\n");
        return ret;
    }
    // Marks the data clusters as written, so that the check notices any that belong to no object.
    // The part of the write in front of the data area is left out.
    for (int64_t c = first < 0 ? 0 : first; c <= last && c < int64_t(s->used_clusters.size()); c++)
        s->used_clusters[size_t(c)] |= USED_ALLOCATED;
    // Lets the commit target try again instead of repeating its last result.
    s->checked_since_write = false;
    vvfat_close_current_file(s);
    // Tries to commit after every write. While the guest is still in the middle of an operation
    // the check fails, the data waits in the overlay, and the next write tries again.
    if (is_consistent(s))
        do_commit(s);
    return 0;
}
