// The ELF loader: 32- and 64-bit files in either byte order, loadable segments as ROM entries
// and function symbols for the log's disassembly. Every size, count and offset the file gives
// is checked against the file and the host before it is used.
#include <algorithm>
#include <byteswap.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/cutils.h"
#include "hw/core/loader.h"

namespace {

// The largest loadable segment: the guest never has more RAM than this.
constexpr uint64_t ELF_SEGMENT_MAX = 2047ull << 20;

template <typename T> void swap_in_place(T &v)
{
    if constexpr (sizeof(T) == 2)
        v = static_cast<T>(bswap_16(static_cast<uint16_t>(v)));
    else if constexpr (sizeof(T) == 4)
        v = static_cast<T>(bswap_32(static_cast<uint32_t>(v)));
    else if constexpr (sizeof(T) == 8)
        v = static_cast<T>(bswap_64(static_cast<uint64_t>(v)));
}

template <typename... Fields> void swap_all(Fields &...fields) { (swap_in_place(fields), ...); }

void swap_record(Elf32_Ehdr &h)
{
    swap_all(h.e_type, h.e_machine, h.e_version, h.e_entry, h.e_phoff, h.e_shoff, h.e_flags, h.e_ehsize,
             h.e_phentsize, h.e_phnum, h.e_shentsize, h.e_shnum, h.e_shstrndx);
}
void swap_record(Elf64_Ehdr &h)
{
    swap_all(h.e_type, h.e_machine, h.e_version, h.e_entry, h.e_phoff, h.e_shoff, h.e_flags, h.e_ehsize,
             h.e_phentsize, h.e_phnum, h.e_shentsize, h.e_shnum, h.e_shstrndx);
}
void swap_record(Elf32_Phdr &p)
{
    swap_all(p.p_type, p.p_offset, p.p_vaddr, p.p_paddr, p.p_filesz, p.p_memsz, p.p_flags, p.p_align);
}
void swap_record(Elf64_Phdr &p)
{
    swap_all(p.p_type, p.p_flags, p.p_offset, p.p_vaddr, p.p_paddr, p.p_filesz, p.p_memsz, p.p_align);
}
void swap_record(Elf32_Shdr &s)
{
    swap_all(s.sh_name, s.sh_type, s.sh_flags, s.sh_addr, s.sh_offset, s.sh_size, s.sh_link, s.sh_info,
             s.sh_addralign, s.sh_entsize);
}
void swap_record(Elf64_Shdr &s)
{
    swap_all(s.sh_name, s.sh_type, s.sh_flags, s.sh_addr, s.sh_offset, s.sh_size, s.sh_link, s.sh_info,
             s.sh_addralign, s.sh_entsize);
}
void swap_record(Elf32_Sym &s) { swap_all(s.st_name, s.st_value, s.st_size, s.st_shndx); }
void swap_record(Elf64_Sym &s) { swap_all(s.st_name, s.st_value, s.st_size, s.st_shndx); }

struct Elf32Types {
    using Ehdr = Elf32_Ehdr;
    using Phdr = Elf32_Phdr;
    using Shdr = Elf32_Shdr;
    using Sym = Elf32_Sym;
    // The 32-bit loader reports its entry and bounds sign-extended to 64 bits.
    static uint64_t widen(uint64_t v) { return static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(v))); }
};

struct Elf64Types {
    using Ehdr = Elf64_Ehdr;
    using Phdr = Elf64_Phdr;
    using Shdr = Elf64_Shdr;
    using Sym = Elf64_Sym;
    static uint64_t widen(uint64_t v) { return v; }
};

// An open file of known size; reads are refused unless they lie wholly inside it.
struct ElfFile {
    int fd;
    uint64_t size;

    bool read_at(uint64_t offset, void *buf, uint64_t len) const
    {
        if (offset > size || len > size - offset)
            return false;
        return image_pread(fd, offset, buf, len) == static_cast<int64_t>(len);
    }
};

// An array of count records of the file's layout, read and byte-swapped; null when the table
// does not fit the file or the host.
template <typename Rec> Rec *read_table(const ElfFile &f, uint64_t offset, uint64_t count, bool swap)
{
    if (count == 0 || count > f.size / sizeof(Rec))
        return nullptr;
    auto *table = static_cast<Rec *>(calloc(static_cast<size_t>(count), sizeof(Rec)));
    if (!table)
        return nullptr;
    if (!f.read_at(offset, table, count * sizeof(Rec))) {
        free(table);
        return nullptr;
    }
    if (swap)
        for (uint64_t i = 0; i < count; i++)
            swap_record(table[i]);
    return table;
}

template <typename Sym> const char *elf_symbol_lookup(DisasSymbolTable *t, uint32_t address)
{
    auto *syms = static_cast<Sym *>(t->symbols);
    uint32_t lo = 0, hi = t->count;
    while (lo < hi) {
        uint32_t mid = lo + (hi - lo) / 2;
        uint64_t start = syms[mid].st_value;
        if (address < start) {
            hi = mid;
        } else if (address - start < syms[mid].st_size) {
            return t->strings + syms[mid].st_name;
        } else {
            lo = mid + 1;
        }
    }
    return "";
}

// Keeps the function symbols of the first symbol table, sorted by value, and adds them to the
// disassembly's list. A table that cannot be read is only skipped; a function symbol whose name
// lies outside the string table makes the file unfit (false).
template <typename T> bool elf_load_symbols(const ElfFile &f, const typename T::Ehdr &eh, bool swap, int clear_lsb)
{
    using Shdr = typename T::Shdr;
    using Sym = typename T::Sym;
    if (eh.e_shentsize != sizeof(Shdr))
        return true;
    Shdr *sh = read_table<Shdr>(f, eh.e_shoff, eh.e_shnum, swap);
    if (!sh)
        return true;
    bool fit = true;
    const Shdr *symtab = nullptr;
    for (unsigned i = 0; i < eh.e_shnum; i++) {
        if (sh[i].sh_type == SHT_SYMTAB) {
            symtab = &sh[i];
            break;
        }
    }
    Sym *syms = nullptr;
    char *strings = nullptr;
    uint64_t nsyms = 0;
    if (!symtab || symtab->sh_link >= eh.e_shnum)
        goto out;
    nsyms = symtab->sh_size / sizeof(Sym);
    syms = read_table<Sym>(f, symtab->sh_offset, nsyms, swap);
    if (!syms)
        goto out;
    {
        const Shdr &strsec = sh[symtab->sh_link];
        uint64_t strsize = strsec.sh_size;
        if (strsize == 0 || strsize > f.size)
            goto out;
        // One byte more than the table, always NUL, so every kept name ends inside the buffer.
        strings = static_cast<char *>(calloc(static_cast<size_t>(strsize) + 1, 1));
        if (!strings || !f.read_at(strsec.sh_offset, strings, strsize))
            goto out;
        uint64_t kept = nsyms;
        for (uint64_t i = 0; i < kept;) {
            const Sym &s = syms[i];
            bool keep = s.st_shndx >= 1 && s.st_shndx < SHN_LORESERVE && (s.st_info & 0xf) == STT_FUNC;
            if (keep && s.st_name >= strsize) {
                fit = false;
                goto out;
            }
            if (!keep) {
                syms[i] = syms[--kept];
                continue;
            }
            if (clear_lsb)
                syms[i].st_value &= ~static_cast<decltype(s.st_value)>(1);
            i++;
        }
        std::sort(syms, syms + kept, [](const Sym &a, const Sym &b) { return a.st_value < b.st_value; });
        auto *table = static_cast<ElfSymbolTable *>(mem_alloc_zeroed(sizeof(ElfSymbolTable)));
        table->lookup = elf_symbol_lookup<Sym>;
        table->symbols = syms;
        table->count = static_cast<uint32_t>(kept);
        table->strings = strings;
        table->next = disas_symbol_tables;
        disas_symbol_tables = table;
        free(sh);
        return true;
    }
out:
    free(syms);
    free(strings);
    free(sh);
    return fit;
}

bool elf_machine_matches(int wanted, int found)
{
    if (wanted == EM_SPARC32PLUS)
        return found == EM_SPARC32PLUS || found == EM_PPC;
    if (wanted == EM_X86_64)
        return found == EM_X86_64 || found == EM_386;
    return found == wanted;
}

template <typename T>
int elf_load_class(const ElfFile &f, const char *name, bool swap, int64_t offset, uint64_t *entry, uint64_t *low,
                   uint64_t *high, int machine, int clear_lsb, uint64_t limit)
{
    using Phdr = typename T::Phdr;
    typename T::Ehdr eh;
    if (!f.read_at(0, &eh, sizeof(eh)))
        return -1;
    if (swap)
        swap_record(eh);
    if (!elf_machine_matches(machine, eh.e_machine))
        return -1;
    if (entry)
        *entry = T::widen(eh.e_entry);

    if (!elf_load_symbols<T>(f, eh, swap, clear_lsb))
        return -1;

    if (eh.e_phentsize != sizeof(Phdr))
        return -1;
    Phdr *ph = read_table<Phdr>(f, eh.e_phoff, eh.e_phnum, swap);
    if (!ph)
        return -1;
    uint64_t total = 0;
    uint64_t lowest = ~uint64_t(0), highest = 0;
    int result = -1;
    // Every segment is checked before any is read: the file part must fit in the segment, and
    // the segment in a guest and below the caller's limit (a small file may claim gigabytes).
    for (unsigned i = 0; i < eh.e_phnum; i++) {
        const Phdr &p = ph[i];
        if (p.p_type != PT_LOAD)
            continue;
        uint64_t memsz = p.p_memsz, filesz = p.p_filesz;
        uint64_t addr = static_cast<uint64_t>(p.p_paddr) + static_cast<uint64_t>(offset);
        if (filesz > memsz || memsz > ELF_SEGMENT_MAX || total + memsz > INT_MAX || addr > limit ||
            memsz > limit - addr || p.p_offset > f.size || filesz > f.size - p.p_offset)
            goto fail;
        total += memsz;
    }
    total = 0;
    for (unsigned i = 0; i < eh.e_phnum; i++) {
        const Phdr &p = ph[i];
        if (p.p_type != PT_LOAD)
            continue;
        uint64_t memsz = p.p_memsz, filesz = p.p_filesz;
        {
            auto *data = static_cast<uint8_t *>(calloc(static_cast<size_t>(memsz ? memsz : 1), 1));
            if (!data)
                goto fail;
            if (filesz && !f.read_at(p.p_offset, data, filesz)) {
                free(data);
                goto fail;
            }
            uint64_t addr = static_cast<uint64_t>(p.p_paddr) + static_cast<uint64_t>(offset);
            char label[128];
            snprintf(label, sizeof(label), "phdr #%d: %s", i, name);
            rom_add_blob(label, data, static_cast<size_t>(memsz), addr);
            free(data);
            total += memsz;
            lowest = std::min(lowest, addr);
            highest = std::max(highest, addr + memsz);
        }
    }
    if (low)
        *low = T::widen(lowest);
    if (high)
        *high = T::widen(highest);
    result = static_cast<int>(total);
fail:
    free(ph);
    return result;
}

}  // namespace

int elf_load(const char *file, int64_t offset, uint64_t *entry, uint64_t *low, uint64_t *high, int big_endian,
             int machine, int clear_lsb)
{
    return elf_load_below(file, offset, entry, low, high, big_endian, machine, clear_lsb, ~uint64_t(0));
}

int elf_load_below(const char *file, int64_t offset, uint64_t *entry, uint64_t *low, uint64_t *high, int big_endian,
                   int machine, int clear_lsb, uint64_t limit)
{
    int fd = open(file, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        fprintf(stderr, "%s: %s\n", file, strerror(errno));
        return -1;
    }
    struct stat st;
    int result = -1;
    unsigned char ident[EI_NIDENT];
    if (fstat(fd, &st) == 0 && st.st_size >= 0) {
        ElfFile f{fd, static_cast<uint64_t>(st.st_size)};
        if (f.read_at(0, ident, sizeof(ident)) && !memcmp(ident, ELFMAG, SELFMAG) &&
            ident[EI_DATA] == (big_endian ? ELFDATA2MSB : ELFDATA2LSB)) {
            bool swap = ident[EI_DATA] == ELFDATA2MSB;
            if (ident[EI_CLASS] == ELFCLASS64)
                result = elf_load_class<Elf64Types>(f, file, swap, offset, entry, low, high, machine, clear_lsb, limit);
            else
                result = elf_load_class<Elf32Types>(f, file, swap, offset, entry, low, high, machine, clear_lsb, limit);
        }
    }
    close(fd);
    return result;
}
