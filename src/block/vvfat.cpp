// The "fat:" driver's layout and reads: option parsing, the partition table and boot sector, the
// FAT, the directory scan with short and long names, the cluster-run mappings and the read path
// that serves file clusters straight from the host files.
#include "block/vvfat.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

#include "block/block-int.h"
#include "block/image-bytes.h"
#include "core/module.h"
#include "core/osdep.h"

namespace {

VvfatState *state_of(BlockDeviceState *bs)
{
    return static_cast<VvfatState *>(bs->driver_state);
}

// Eleven characters, the full width of a directory entry's name field. Both the volume entry in
// the root and the boot sector copy exactly 11 bytes from it.
constexpr const char VOLUME_LABEL[] = "ORVA VVFAT ";

// FAT packing of a host time in local time.
uint16_t fat_time(time_t t)
{
    // Two-second resolution: the low five bits hold seconds / 2, then six bits of minutes and five
    // of hours. 13:45:30 packs as 15 + (45 << 5) + (13 << 11) = 0x6DAF.
    struct tm tm;
    localtime_r(&t, &tm);
    return uint16_t(tm.tm_sec / 2 + (tm.tm_min << 5) + (tm.tm_hour << 11));
}

uint16_t fat_date(time_t t)
{
    struct tm tm;
    localtime_r(&t, &tm);
    // FAT counts years from 1980. An earlier host year is clamped to 0 below, so it cannot borrow
    // from the month and day bits; month and day are kept as they are.
    int year = tm.tm_year + 1900 - 1980;
    if (year < 0)
        year = 0;
    return uint16_t(tm.tm_mday + ((tm.tm_mon + 1) << 5) + (year << 9));
}

// Cylinder/head/sector bytes of a partition-table entry; false when the sector lies beyond the
// cylinders (the bytes are then 0xFF and the partition counts as LBA).
bool sector_to_chs(BlockDeviceState *bs, uint8_t *chs, uint32_t sector)
{
    // Sectors count from 1 while heads and cylinders count from 0. With 16 heads and 63 sectors,
    // sector 63 gives sec 1, head 1, cylinder 0. The geometry in bs must be nonzero here.
    uint32_t sec = sector % uint32_t(bs->sectors) + 1;
    uint32_t rest = sector / uint32_t(bs->sectors);
    uint32_t head = rest % uint32_t(bs->heads);
    uint32_t cyl = rest / uint32_t(bs->heads);
    if (cyl >= uint32_t(bs->cylinders)) {
        chs[0] = chs[1] = chs[2] = 0xFF;
        return false;
    }
    chs[0] = uint8_t(head);
    // The cylinder has ten bits: the upper two share this byte with the six-bit sector number and
    // the lower eight go in the next byte. Cylinder 1023 with sector 55 becomes 0xF7, 0xFF.
    chs[1] = uint8_t(sec | ((cyl >> 8) << 6));
    chs[2] = uint8_t(cyl);
    return true;
}

// Writes the single partition entry. It reads sector_count, so vvfat_open calls it after trimming
// that to whole clusters, and while the geometry is still set.
void init_mbr(VvfatState *s)
{
    uint8_t *mbr = s->boot_area;
    store_le32(mbr + 440, 0xBE1AFDFA);
    uint8_t *p = mbr + 446;
    p[0] = 0x80;
    // The partition starts at the last sector of the boot area, sector 63 when the area has 64,
    // because that is where init_boot_sector puts the boot sector.
    bool lba = !sector_to_chs(s->bdev, p + 1, s->boot_area_sectors - 1);
    lba |= !sector_to_chs(s->bdev, p + 5, s->sector_count - 1);
    store_le32(p + 8, s->boot_area_sectors - 1);
    store_le32(p + 12, s->sector_count - (s->boot_area_sectors - 1));
    // The type depends on whether both ends could be expressed as cylinder/head/sector: FAT16 is
    // 0x06 if so and 0x0E if either end needs LBA. FAT12 has one type for both cases.
    p[4] = s->fat_type == 12 ? 0x01 : s->fat_type == 16 ? (lba ? 0x0E : 0x06) : (lba ? 0x0C : 0x0B);
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
}

// Appends a zeroed entry, which also reads as free, so it serves as directory padding. The
// reference points into the vector and dies with the next append.
VvfatDirEntry &new_entry(VvfatState *s)
{
    s->directory.push_back(VvfatDirEntry{});
    return s->directory.back();
}

// Long-name entries for a host name, appended before its short entry; answers the index of the
// first of them.
int create_long_filename(VvfatState *s, const char *filename)
{
    size_t n = strlen(filename);
    if (n > 129)
        n = 129;
    uint16_t chars[130];
    // The count includes the terminating zero. A 14-character name has total 15 and takes two
    // entries: the first written is 0x42 with character 14, the zero and 0xFFFF filler, the second
    // is 0x01 with characters 1-13.
    size_t total = n + 1;
    for (size_t i = 0; i < n; i++)
        chars[i] = uint8_t(filename[i]);
    chars[n] = 0;
    size_t entries = (total + 12) / 13;
    // Byte offsets of the 13 two-byte characters inside a 32-byte entry. The gaps are the
    // sequence, attribute, type, checksum and cluster fields, which must not be overwritten with
    // text.
    static constexpr int OFFSETS[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
    int first = int(s->directory.size());
    for (size_t e = 0; e < entries; e++) {
        VvfatDirEntry &entry = new_entry(s);
        auto *raw = reinterpret_cast<uint8_t *>(&entry);
        size_t seq = entries - e; // the entry just before the short one holds characters 1-13
        raw[0] = uint8_t(seq | (e == 0 ? 0x40 : 0));
        raw[11] = VVFAT_ATTR_LONG_NAME;
        for (int k = 0; k < 13; k++) {
            size_t c = (seq - 1) * 13 + size_t(k);
            uint16_t v = c < total ? chars[c] : 0xFFFF;
            store_le16(raw + OFFSETS[k], v);
        }
    }
    return first;
}

bool is_dot_name(const char *name)
{
    return !strcmp(name, ".") || !strcmp(name, "..");
}

// The short (8.3) entry for a host name, made unique in its directory, after its long-name entries.
VvfatDirEntry &create_short_and_long_name(VvfatState *s, int directory_start, const char *filename, bool is_dot)
{
    // "." and ".." keep their literal dots, get no long name and skip the uniqueness search.
    if (is_dot) {
        VvfatDirEntry &entry = new_entry(s);
        memset(entry.name, ' ', 11);
        memcpy(entry.name, filename, strlen(filename));
        return entry;
    }
    int long_start = create_long_filename(s, filename);
    // Built as a local copy and appended last, so the long-name entries already in the vector stay
    // directly in front of it.
    VvfatDirEntry entry = {};
    memset(entry.name, ' ', 11);
    const char *dot = strrchr(filename, '.');
    size_t len = strlen(filename);
    // A leading dot does not start an extension: ".bashrc" goes whole into the base name and
    // becomes "_BASHRC". Otherwise the last dot splits the name, so "a.tar.gz" gives base "a.tar"
    // and extension "gz".
    if (dot && dot > filename) {
        size_t j = size_t(dot - filename);
        memcpy(entry.name, filename, j < 8 ? j : 8);
        size_t ext = len - j - 1;
        memcpy(entry.name + 8, dot + 1, ext < 3 ? ext : 3);
    } else {
        memcpy(entry.name, filename, len < 8 ? len : 8);
    }
    for (int i = 10; i >= 0; i--) {
        // Trailing padding of the extension and of the base is skipped and stays blank, while
        // spaces inside a name turn into '_'. Index 0 is not skipped, so a name made of blanks
        // still gets a usable first character.
        if (i == 10 || i == 7)
            while (i > 0 && entry.name[i] == ' ')
                i--;
        uint8_t c = entry.name[i];
        // Bytes from 0x80 up are replaced too, which also keeps 0xE5, the deleted mark, out of the
        // first byte. Replacing '.' leaves a leading dot to the "." and ".." entries alone.
        if (c <= ' ' || c >= 0x80 || strchr(".*?<>|\":/\\[];,+='", c))
            entry.name[i] = '_';
        else if (c >= 'a' && c <= 'z')
            entry.name[i] = uint8_t(c - 'a' + 'A');
    }
    // Repeats until no short entry of this directory has the same 11 bytes. Files a.txt, A.txt and
    // A.TXT become "A", "A~~~~~~0" and "A~~~~~~1", each with extension TXT. The first character is
    // not altered.
    for (;;) {
        bool found = false;
        for (size_t i = size_t(directory_start); i < s->directory.size() && !found; i++) {
            const VvfatDirEntry &e = s->directory[i];
            found = e.attributes != VVFAT_ATTR_LONG_NAME && !memcmp(e.name, entry.name, 11);
        }
        if (!found)
            break;
        if (entry.name[7] == ' ')
            for (int j = 6; j > 0 && entry.name[j] == ' '; j--)
                entry.name[j] = '~';
        int j = 7;
        // Carry of a decimal increment: trailing nines turn to zeros and the next character to the
        // left is raised, or becomes '0' if it was not a digit. "A~~~~~~9" is followed by
        // "A~~~~~00".
        for (; j > 0 && entry.name[j] == '9'; j--)
            entry.name[j] = '0';
        if (j > 0) {
            if (entry.name[j] < '0' || entry.name[j] > '9')
                entry.name[j] = '0';
            else
                entry.name[j]++;
        }
    }
    // Computed only once the short name is final. FAT drivers drop a long name whose checksum does
    // not match the short entry behind it. In a long-name entry the ctime_tenths byte is the
    // checksum field.
    uint8_t checksum = vvfat_lfn_checksum(entry.name);
    for (size_t i = size_t(long_start); i < s->directory.size(); i++)
        s->directory[i].ctime_tenths = checksum;
    s->directory.push_back(entry);
    return s->directory.back();
}

// Scans the host directory of mapping index: its entries and the mappings of its children.
int read_directory(VvfatState *s, int mapping_index)
{
    // Needed values are copied out of m early, because appending children below can move the
    // mapping vector.
    VvfatMapping &m = s->mapping[size_t(mapping_index)];
    uint32_t first_cluster = m.begin;
    int parent_index = m.parent_index;
    // The root has no parent; its -1 is not stored anywhere, since the root's dot entries are
    // skipped. For a child of the root this is 0, the value FAT expects in "..".
    uint32_t parent_cluster = parent_index >= 0 ? s->mapping[size_t(parent_index)].begin : uint32_t(-1);
    std::string dirpath = m.path;
    bool protect_children = m.through_link;
    DIR *dir = opendir(dirpath.c_str());
    if (!dir) {
        m.end = m.begin;
        return -1;
    }
    // The root starts at entry 0 so that its range, and the search for duplicate names, includes
    // the volume label init_directories has already placed there.
    int first_dir_index = mapping_index == 0 ? 0 : int(s->directory.size());
    m.first_dir_index = first_dir_index;

    // "." and ".." lead a subdirectory, where FAT drivers look for them; the rest keep the
    // listing's order.
    std::vector<std::string> names;
    while (struct dirent *de = readdir(dir))
        names.push_back(de->d_name);
    closedir(dir);
    std::stable_partition(names.begin(), names.end(), [](const std::string &n) { return n == "."; });
    std::stable_partition(names.begin() + (names.size() && names[0] == "." ? 1 : 0), names.end(),
                          [](const std::string &n) { return n == ".."; });

    for (const std::string &entry_name : names) {
        const char *name = entry_name.c_str();
        bool is_dot = is_dot_name(name);
        if (mapping_index == 0 && is_dot)
            continue;
        std::string path = dirpath + "/" + name;
        struct stat st, lst;
        // stat fails (EOVERFLOW) for files whose size does not fit; they are left out.
        if (stat(path.c_str(), &st) < 0 || st.st_size > INT32_MAX)
            continue;
        bool is_link = lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode);
        bool is_dir = S_ISDIR(st.st_mode);
        VvfatDirEntry &entry = create_short_and_long_name(s, first_dir_index, name, is_dot);
        entry.attributes = is_dir ? VVFAT_ATTR_DIRECTORY : VVFAT_ATTR_FILE;
        entry.ctime = fat_time(st.st_ctime);
        entry.cdate = fat_date(st.st_ctime);
        entry.adate = fat_date(st.st_atime);
        entry.mtime = fat_time(st.st_mtime);
        entry.mdate = fat_date(st.st_mtime);
        if (!strcmp(name, ".."))
            vvfat_entry_set_begin(entry, parent_cluster);
        else if (!strcmp(name, "."))
            vvfat_entry_set_begin(entry, first_cluster);
        entry.size = is_dir ? 0 : uint32_t(st.st_size);
        // The short entry is the one appended last, after its long-name entries; the child's
        // mapping refers to it by index because references do not survive later appends.
        int dir_index = int(s->directory.size()) - 1;
        // Empty files get an entry but no mapping, and their first cluster stays 0. Dot entries
        // get none either, or the scan would walk back into directories it already has.
        if ((is_dir && !is_dot) || (!is_dir && st.st_size > 0)) {
            VvfatMapping child = {};
            // A placeholder: init_directories replaces begin and end with cluster numbers when it
            // reaches this child.
            child.end = uint32_t(st.st_size);
            child.dir_index = dir_index;
            child.first_run_index = -1;
            child.parent_index = is_dir ? mapping_index : -1;
            child.mode = is_dir ? VVFAT_MODE_DIRECTORY : VVFAT_MODE_UNDEFINED;
            child.path = path;
            // Inherited by the whole subtree: everything below a linked directory counts as
            // reached through a link and is therefore write-protected as well.
            child.through_link = protect_children || is_link;
            child.write_protected = !(st.st_mode & 0222) || child.through_link;
            s->mapping.push_back(child); // m is not used past this point
        }
    }

    uint32_t per_cluster = vvfat_entries_per_cluster(s);
    // A directory fills whole clusters, so padding follows its last name. The root is further
    // padded to two clusters: with 8192-byte clusters that is 512 entries of 32 bytes.
    while ((s->directory.size() - size_t(first_dir_index)) % per_cluster)
        new_entry(s);
    if (mapping_index == 0)
        while (s->directory.size() < 2 * per_cluster)
            new_entry(s);
    VvfatMapping &again = s->mapping[size_t(mapping_index)];
    again.end = again.begin + uint32_t(s->directory.size() - size_t(first_dir_index)) * 32 / s->cluster_size;
    vvfat_entry_set_begin(s->directory[size_t(again.dir_index)], again.begin);
    return 0;
}

void init_boot_sector(VvfatState *s, uint32_t total_sectors)
{
    uint8_t *b = s->boot_area + (s->boot_area_sectors - 1) * 512;
    b[0] = 0xEB;
    b[1] = 0x3E;
    b[2] = 0x90;
    memcpy(b + 3, "ORVA    ", 8);
    store_le16(b + 11, 512);
    b[13] = uint8_t(s->sectors_per_cluster);
    store_le16(b + 14, 1);
    b[16] = 2;
    // Sixteen 32-byte entries fit in a sector, so a 32-sector root gives 512. init_directories
    // must set root_directory_sectors before calling here.
    store_le16(b + 17, uint16_t(s->root_directory_sectors * 16));
    // Totals of 65536 sectors and more do not fit this field; it is then 0 and the 32-bit field at
    // offset 32 carries the number. The other field is zero in each case.
    store_le16(b + 19, total_sectors < 0x10000 ? uint16_t(total_sectors) : 0);
    uint8_t media = (s->fat_type == 12 && total_sectors == 5760) ? 0xF9 : 0xF8;
    b[21] = media;
    // Overwrites the low byte of FAT entry 0, so it has to come after that entry was set to the
    // end-of-chain value: on FAT16, 0xFFFF becomes 0xFFF8.
    s->fat[0] = media;
    store_le16(b + 22, uint16_t(s->sectors_per_fat));
    bool floppy = s->boot_area_sectors == 1;
    store_le16(b + 24, floppy ? 36 : 63);
    store_le16(b + 26, floppy ? 2 : 16);
    store_le32(b + 28, floppy ? 0 : 63);
    store_le32(b + 32, total_sectors >= 0x10000 ? total_sectors : 0);
    b[36] = s->fat_type == 12 ? 0 : 0x80;
    b[38] = 0x29;
    store_le32(b + 39, 0xFABE1AFD);
    memcpy(b + 43, VOLUME_LABEL, 11);
    memcpy(b + 54, s->fat_type == 12 ? "FAT12   " : s->fat_type == 16 ? "FAT16   " : "FAT32   ", 8);
    b[510] = 0x55;
    b[511] = 0xAA;
}

// Lays out the whole volume: sizes first, then the host tree with cluster numbers handed out in
// sequence, then the FAT chains, and the boot sector last because it records results of the
// earlier steps.
int init_directories(VvfatState *s, const char *dirname)
{
    memset(s->boot_area, 0, sizeof s->boot_area);
    s->cluster_size = s->sectors_per_cluster * 512;
    s->read_buffer.assign(s->cluster_size, 0);
    // k is the number of data sectors one FAT sector can describe, plus that FAT sector. For FAT16
    // with 16-sector clusters it is 4097, and 1032192 sectors need 252 FAT sectors.
    uint32_t k = 1 + s->sectors_per_cluster * 4096 / uint32_t(s->fat_type);
    s->sectors_per_fat = (s->sector_count + k) / k;

    s->directory.clear();
    VvfatDirEntry &label = new_entry(s);
    memcpy(label.name, VOLUME_LABEL, 11);
    label.attributes = VVFAT_ATTR_VOLUME;

    size_t fat_bytes = size_t(s->sectors_per_fat) * 512;
    if (s->fat_type == 12)
        fat_bytes = fat_bytes * 3 / 2;
    s->fat.assign(fat_bytes, 0);
    s->end_of_chain_value = s->fat_type == 12 ? 0xFFF : s->fat_type == 16 ? 0xFFFF : 0x0FFFFFFF;
    s->data_start_sector = s->boot_area_sectors + 2 * s->sectors_per_fat;
    s->cluster_count = (s->sector_count - s->data_start_sector) / s->sectors_per_cluster;

    VvfatMapping root = {};
    root.dir_index = 0;
    root.parent_index = -1;
    root.first_run_index = -1;
    root.path = dirname;
    if (root.path.size() > 1 && root.path.back() == '/')
        root.path.pop_back();
    root.mode = VVFAT_MODE_DIRECTORY;
    s->mapping.assign(1, root);
    s->root_path = root.path;

    uint32_t cluster = 0;
    // read_directory appends children to the list being walked, so the tree is scanned breadth
    // first and the size is tested anew each round. Clusters are given out in list order, which
    // keeps mappings sorted for vvfat_find_mapping_for_cluster.
    for (size_t i = 0; i < s->mapping.size(); i++) {
        VvfatMapping *m = &s->mapping[i];
        if (m->mode & VVFAT_MODE_DIRECTORY) {
            m->begin = cluster;
            if (read_directory(s, int(i))) {
                fprintf(stderr, "Could not read directory %s\n", s->mapping[i].path.c_str());
                return -1;
            }
            // Fetched again, since read_directory may have moved the vector.
            m = &s->mapping[i];
            // File clusters sit where a FAT driver looks only while the root keeps its two clusters.
            if (i == 0 && m->end > 2) {
                fprintf(stderr, "Directory %s has too many entries for the root directory (at most %u)\n",
                        m->path.c_str(), 2 * vvfat_entries_per_cluster(s) - 1);
                return -1;
            }
        } else {
            if (m->mode != VVFAT_MODE_UNDEFINED)
                return -1;
            m->mode = VVFAT_MODE_NORMAL;
            m->begin = cluster;
            uint32_t size = s->directory[size_t(m->dir_index)].size;
            // Rounds up without adding to the size: with 8192-byte clusters, 8192 bytes take one
            // cluster and 8193 take two. The size is at least 1, as empty files have no mapping.
            m->end = cluster + 1 + (size - 1) / s->cluster_size;
            vvfat_entry_set_begin(s->directory[size_t(m->dir_index)], m->begin);
        }
        if (m->begin >= m->end)
            return -1;
        cluster = m->end;
        // Checked before the chain is written, so that the entries set below stay within the FAT.
        if (cluster > s->cluster_count) {
            fprintf(stderr, "Directory does not fit in FAT%d (capacity %s)\n", s->fat_type,
                    s->fat_type == 12 ? (s->sector_count == 2880 ? "1.44 MB" : "2.88 MB") : "504MB");
            return -1;
        }
        // The root lies outside the chains; its clusters 0 and 1 match the two reserved FAT
        // entries set after the loop. A mapping from 5 to 8 is chained 5 to 6, 6 to 7, and 7 to
        // end-of-chain.
        if (i > 0) {
            for (uint32_t j = m->begin; j < m->end - 1; j++)
                vvfat_fat_entry_set(s, j, j + 1);
            vvfat_fat_entry_set(s, m->end - 1, s->end_of_chain_value);
        }
    }
    s->root_directory_clusters = s->mapping[0].end;
    s->root_directory_sectors = s->root_directory_clusters * s->sectors_per_cluster;
    vvfat_fat_entry_set(s, 0, s->end_of_chain_value);
    vvfat_fat_entry_set(s, 1, s->end_of_chain_value);
    s->current_mapping = -1;
    init_boot_sector(s, s->sector_count);
    return 0;
}

// Makes the mapping's host file the open one; -1 when it cannot be opened.
int open_file(VvfatState *s, int index)
{
    if (index < 0)
        return -1;
    const VvfatMapping &m = s->mapping[size_t(index)];
    // Compared by path, not index, so mappings that share a host file also share the descriptor.
    if (s->current_mapping < 0 || s->mapping[size_t(s->current_mapping)].path != m.path) {
        int fd = open_cloexec(m.path.c_str(), O_RDONLY | O_LARGEFILE);
        if (fd < 0)
            return -1;
        // Closed only after the new open succeeded, so a failure leaves the previous file current.
        // This call also clears current_mapping and the cached cluster.
        vvfat_close_current_file(s);
        s->current_fd = fd;
    }
    s->current_mapping = index;
    return 0;
}

// Points `cluster` at a directory cluster of the current mapping; -1 when that slice is not
// wholly inside `directory` (the guest's commits reshaped it).
int read_cluster_directory(VvfatState *s, uint32_t cluster_num)
{
    const VvfatMapping &m = s->mapping[size_t(s->current_mapping)];
    uint64_t first = uint64_t(m.first_dir_index) + uint64_t(cluster_num - m.begin) * vvfat_entries_per_cluster(s);
    if (m.first_dir_index < 0 || first + vvfat_entries_per_cluster(s) > s->directory.size())
        return -1;
    // Points straight into the vector without copying. Code that resizes or rewrites directory
    // must reset cached_cluster, or later reads use a stale pointer.
    s->cluster = reinterpret_cast<const uint8_t *>(&s->directory[size_t(first)]);
    s->cached_cluster = cluster_num;
    return 0;
}

bool covers(const VvfatMapping &m, uint32_t c)
{
    return m.begin <= c && c < m.end;
}

// Makes the cluster current: 0, -1 when it reads as zeros, -EIO on a host read error.
int read_cluster(VvfatState *s, uint32_t cluster_num)
{
    if (s->cached_cluster == cluster_num)
        return 0;
    if (s->current_mapping < 0 || !covers(s->mapping[size_t(s->current_mapping)], cluster_num)) {
        int index = vvfat_find_mapping_for_cluster(s, cluster_num);
        // A directory has no descriptor. The old file is closed first, so current_fd is 0 while a
        // directory mapping is current.
        if (index >= 0 && (s->mapping[size_t(index)].mode & VVFAT_MODE_DIRECTORY)) {
            vvfat_close_current_file(s);
            s->current_mapping = index;
            return read_cluster_directory(s, cluster_num);
        }
        if (open_file(s, index))
            return -1;
    } else if (s->mapping[size_t(s->current_mapping)].mode & VVFAT_MODE_DIRECTORY) {
        return read_cluster_directory(s, cluster_num);
    }
    if (!s->current_fd)
        return -1;
    const VvfatMapping &m = s->mapping[size_t(s->current_mapping)];
    // Cluster 7 of a mapping that begins at 5 lies 2 * 8192 = 16384 bytes past m.offset, which
    // counts bytes. The off_t cast keeps the product from being computed in 32 bits.
    off_t offset = off_t(s->cluster_size) * (cluster_num - m.begin) + m.offset;
    if (lseek(s->current_fd, offset, SEEK_SET) != offset)
        return -1;
    uint8_t *buf = s->read_buffer.data();
    // Set on each file read, because the last directory read left this pointing into the directory
    // vector.
    s->cluster = buf;
    size_t done = 0;
    while (done < s->cluster_size) {
        ssize_t n = read(s->current_fd, buf + done, s->cluster_size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // The buffer may be partly overwritten by now, so it must not pass for the cluster
            // cached before.
            s->cached_cluster = VVFAT_NO_CLUSTER;
            return -EIO;
        }
        if (n == 0)
            break;
        done += size_t(n);
    }
    // Past the end of a file that shrank: zeros, not the previous cluster's bytes.
    memset(buf + done, 0, s->cluster_size - done);
    s->cached_cluster = cluster_num;
    return 0;
}

int vvfat_open(BlockDeviceState *bs, const char *dirname, int)
{
    // Constructed in the driver's raw storage, so both the failure path and vvfat_close run the
    // destructor by hand and then zero the bytes.
    auto *s = new (bs->driver_state) VvfatState();
    s->bdev = bs;
    s->fat_type = 16;
    s->sectors_per_cluster = 16;
    s->cached_cluster = VVFAT_NO_CLUSTER;
    // 63 sectors ahead of the partition, the first being the partition table, plus the boot
    // sector. A floppy has no partition table and needs just the boot sector.
    s->boot_area_sectors = 64;
    s->current_mapping = -1;
    s->root_fd = -1;
    s->lowercase_short_names = true;
    bs->cylinders = 1024;
    bs->heads = 16;
    bs->sectors = 63;
    bs->read_only = 1;

    auto fail = [&]() {
        vvfat_free_write_support(s);
        s->~VvfatState();
        memset(static_cast<void *>(s), 0, sizeof *s);
        bs->read_only = 1;
        return -1;
    };
    if (strncmp(dirname, "fat:", 4))
        return fail();
    bool floppy = strstr(dirname, ":floppy:") != nullptr;
    if (floppy) {
        s->fat_type = 12;
        s->boot_area_sectors = 1;
        s->sectors_per_cluster = 2;
        bs->cylinders = 80;
        bs->heads = 2;
        bs->sectors = 36;
    }
    s->sector_count = uint32_t(bs->cylinders * bs->heads * bs->sectors);
    if (strstr(dirname, ":32:")) {
        fprintf(stderr, "Big fat greek warning: FAT32 has not been tested. You are welcome to do so!\n");
        s->fat_type = 32;
    } else if (strstr(dirname, ":16:")) {
        s->fat_type = 16;
    } else if (strstr(dirname, ":12:")) {
        s->fat_type = 12;
        s->sector_count = 2880;
    }
    // The disk stays read-only unless the overlay, which vvfat_read consults first, could be set
    // up.
    if (strstr(dirname, ":rw:")) {
        if (vvfat_enable_overlay(s))
            return fail();
        bs->read_only = 0;
    }

    // The path follows the last colon, so a host path containing colons is cut there, apart from a
    // drive letter: "fat:c:/dir" steps back from the colon after c and yields "c:/dir".
    const char *colon = strrchr(dirname, ':');
    int i = int(colon - dirname);
    if (i < 3)
        return fail();
    if (dirname[i - 2] == ':' && isalpha(uint8_t(dirname[i - 1])))
        i -= 2;
    const char *path = dirname + i + 1;
    bs->total_sectors = int64_t(bs->cylinders) * bs->heads * bs->sectors;

    if (init_directories(s, path))
        return fail();
    // Drops the tail that fills no whole cluster: 568 + 16 * 64476 = 1032184 of the default
    // 1032192 sectors. init_mbr uses the result for the partition's end.
    s->sector_count = s->data_start_sector + s->sectors_per_cluster * s->cluster_count;
    if (s->boot_area_sectors == 64)
        init_mbr(s);
    // Cleared only now, since the sector counts above were computed from this geometry.
    if (floppy)
        bs->cylinders = bs->heads = bs->sectors = 0;
    return 0;
}

int vvfat_is_allocated(BlockDeviceState *bs, int64_t sector_num, int nb_sectors, int *pnum)
{
    VvfatState *s = state_of(bs);
    // The sectors left before the end limit the answer: with sector_count 1032184, asking for 8 at
    // 1032180 reports 4. At or past the end the result is 0.
    int64_t n = int64_t(s->sector_count) - sector_num;
    *pnum = int(n > nb_sectors ? nb_sectors : n);
    return n > 0 ? 1 : 0;
}

void vvfat_close(BlockDeviceState *bs)
{
    VvfatState *s = state_of(bs);
    vvfat_close_current_file(s);
    vvfat_free_write_support(s);
    s->~VvfatState();
    memset(static_cast<void *>(s), 0, sizeof *s);
}

BlockDriver bdrv_vvfat = {
    .format_name = "vvfat",
    .instance_size = sizeof(VvfatState),
    .open = vvfat_open,
    .read = vvfat_read,
    .write = vvfat_write,
    .close = vvfat_close,
    .is_allocated = vvfat_is_allocated,
    .protocol_name = "fat",
    .read_only_write_allowed = vvfat_read_only_write_allowed,
};

void bdrv_vvfat_init(void)
{
    bdrv_register(&bdrv_vvfat);
}

// Runs before main and only queues bdrv_vvfat_init under the block stage.
__attribute__((constructor(BLOCK_INIT_PRIORITY_VVFAT))) void vvfat_module_register(void)
{
    module_init_add(bdrv_vvfat_init, MODULE_INIT_BLOCK);
}

} // namespace

// Serves each sector from the first source that has it: the overlay's written sectors, then the
// boot area, the FAT, and finally the clusters of directories and host files.
int vvfat_read(BlockDeviceState *bs, int64_t sector_num, uint8_t *buf, int nb_sectors)
{
    VvfatState *s = state_of(bs);
    for (int i = 0; i < nb_sectors; i++, sector_num++) {
        if (sector_num < 0 || sector_num >= s->sector_count)
            return -1;
        uint8_t *out = buf + size_t(i) * 512;
        if (s->overlay) {
            int n = 0;
            if (s->overlay->driver->is_allocated(s->overlay, sector_num, nb_sectors - i, &n) && n > 0) {
                if (s->overlay->driver->read(s->overlay, sector_num, out, n))
                    return -1;
                // The loop header adds the last step. A run of 3 at sector 102 moves to 104 here
                // and to 105 on the next round.
                i += n - 1;
                sector_num += n - 1;
                continue;
            }
        }
        if (sector_num < s->data_start_sector) {
            uint32_t sector = uint32_t(sector_num);
            if (sector < s->boot_area_sectors) {
                memcpy(out, s->boot_area + sector * 512, 512);
            } else {
                // Both FAT copies come from the one table in memory: with 64 boot sectors and 252
                // per FAT, sector 320 is sector 4 of the second copy.
                uint32_t in_fat = (sector - s->boot_area_sectors) % s->sectors_per_fat;
                memcpy(out, s->fat.data() + size_t(in_fat) * 512, 512);
            }
            continue;
        }
        uint32_t rel = uint32_t(sector_num) - s->data_start_sector;
        int ret = read_cluster(s, rel / s->sectors_per_cluster);
        // A host read error fails the request, while a cluster without a mapping, or whose file
        // cannot be opened, reads as zeros.
        if (ret == -EIO)
            return -EIO;
        if (ret)
            memset(out, 0, 512);
        else
            memcpy(out, s->cluster + (rel % s->sectors_per_cluster) * 512, 512);
    }
    return 0;
}

void vvfat_close_current_file(VvfatState *s)
{
    if (s->current_mapping >= 0) {
        s->current_mapping = -1;
        // Descriptor 0 stands for no open file throughout, so it is not closed and the field goes
        // back to 0.
        if (s->current_fd) {
            close(s->current_fd);
            s->current_fd = 0;
        }
    }
    s->cached_cluster = VVFAT_NO_CLUSTER;
}

int vvfat_find_mapping_for_cluster(VvfatState *s, uint32_t cluster)
{
    // Binary search over half-open ranges. The mappings must be sorted by begin and must not
    // overlap; a cluster in a gap or past the last mapping gives -1.
    size_t lo = 0, hi = s->mapping.size();
    while (lo < hi) {
        size_t mid = (lo + hi) / 2;
        const VvfatMapping &m = s->mapping[mid];
        if (cluster < m.begin)
            hi = mid;
        else if (cluster >= m.end)
            lo = mid + 1;
        else
            return int(mid);
    }
    return -1;
}

uint8_t vvfat_lfn_checksum(const uint8_t *name)
{
    uint8_t sum = 0;
    // Rotates the sum right by one bit, then adds the next byte modulo 256. After 'A' the sum is
    // 0x41; it rotates to 0xA0, and adding 'B' gives 0xE2. All 11 bytes count, padding included.
    for (int i = 0; i < 11; i++)
        sum = uint8_t(((sum >> 1) | ((sum & 1) << 7)) + name[i]);
    return sum;
}

// Writes one entry in the width of the FAT type. The caller must have made sure that the cluster
// lies within the table.
void vvfat_fat_entry_set(VvfatState *s, uint32_t cluster, uint32_t value)
{
    if (s->fat_type == 32) {
        store_le32(s->fat.data() + size_t(cluster) * 4, value);
    } else if (s->fat_type == 16) {
        store_le16(s->fat.data() + size_t(cluster) * 2, uint16_t(value));
    } else {
        // Two 12-bit entries share three bytes, so the neighbour's half of the shared byte is
        // preserved. Cluster 5 starts at byte 7: value 0x123 puts 3 in that byte's high nibble and
        // 0x12 in byte 8.
        uint8_t *p = s->fat.data() + size_t(cluster) * 3 / 2;
        if (cluster & 1) {
            p[0] = uint8_t((p[0] & 0x0F) | ((value & 0x0F) << 4));
            p[1] = uint8_t(value >> 4);
        } else {
            p[0] = uint8_t(value);
            p[1] = uint8_t((p[1] & 0xF0) | ((value >> 8) & 0x0F));
        }
    }
}

uint32_t vvfat_entry_begin(const VvfatDirEntry &e)
{
    return uint32_t(e.begin) | (uint32_t(e.begin_hi) << 16);
}

void vvfat_entry_set_begin(VvfatDirEntry &e, uint32_t begin)
{
    // The halves sit in separate fields of the entry; both are written so that no old upper half
    // remains.
    e.begin = uint16_t(begin);
    e.begin_hi = uint16_t(begin >> 16);
}

bool vvfat_entry_is_free(const VvfatDirEntry &e)
{
    // 0x00 marks an entry that was not used, as in the padding from new_entry, and 0xE5 a deleted
    // one.
    return e.name[0] == 0x00 || e.name[0] == 0xE5;
}

bool vvfat_entry_is_dot(const VvfatDirEntry &e)
{
    return e.name[0] == '.';
}

bool vvfat_entry_is_long_name(const VvfatDirEntry &e)
{
    // The long-name value is a combination of ordinary attribute bits, so the whole byte is
    // compared; a mask test would also match a volume label.
    return e.attributes == VVFAT_ATTR_LONG_NAME;
}

bool vvfat_entry_is_short_name(const VvfatDirEntry &e)
{
    // Directories and the dot entries pass as well; volume labels, long-name parts and free slots
    // do not.
    return !vvfat_entry_is_long_name(e) && e.attributes != VVFAT_ATTR_VOLUME && !vvfat_entry_is_free(e);
}

bool vvfat_entry_is_directory(const VvfatDirEntry &e)
{
    // Looks at attributes alone, so "." and ".." count as directories, and so does a deleted entry
    // that keeps its directory bit.
    return (e.attributes & VVFAT_ATTR_DIRECTORY) && !vvfat_entry_is_long_name(e);
}
