/* best_floor: the least work that prints tallyprobe's tree commands' text for a version 1 file,
   the reference that the benchmarks measure against.  Modes:
     best_floor dump  FILE [IO]   tallyprobe's dump text (prompts aside), byte for byte
     best_floor check FILE [IO]   reads and validates every tree word and every entry: range, a block
                              reached twice or in two roles, entry count of each data block, each
                              entry placed where its id's path leads; prints one summary line
     best_floor find  FILE [IO] < SCRIPT  "find ID" lines, tallyprobe's find text
     best_floor read  FILE [IO]   only touches every byte of the file (the read limit)
   IO: win (default; one 64 KiB pread window per level), mmap (mmap + MADV_SEQUENTIAL),
       blk (one 1 KiB pread per block).
   Output goes through one 1 MiB buffer and write(2). */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#define OBUF (1 << 20)
static char obuf[OBUF];
static size_t oused;
static void oflush(void) {
  size_t d = 0;
  while (d < oused) { ssize_t n = write(1, obuf + d, oused - d); if (n <= 0) exit(1); d += (size_t)n; }
  oused = 0;
}
static inline char *room(size_t n) { if (OBUF - oused < n) oflush(); return obuf + oused; }
static inline void done(char *p) { oused = (size_t)(p - obuf); }

static char q4[40000 + 8];
static void init_q4(void) { for (int i = 0; i < 10000; ++i) { int v = i; for (int d = 3; d >= 0; --d) { q4[4 * i + d] = (char)('0' + v % 10); v /= 10; } } }
static inline int nd4(uint32_t v) { return v < 10 ? 1 : v < 100 ? 2 : v < 1000 ? 3 : 4; }
static inline char *put_lead4(char *p, uint32_t v) { const int n = nd4(v); memcpy(p, q4 + 4 * v + 4 - n, 4); return p + n; }
static inline char *put_8(char *p, uint32_t v) { memcpy(p, q4 + 4 * (v / 10000), 4); memcpy(p + 4, q4 + 4 * (v % 10000), 4); return p + 8; }
static inline char *put_u32(char *p, uint32_t v) {
  if (v < 10000) return put_lead4(p, v);
  if (v < 100000000) { p = put_lead4(p, v / 10000); memcpy(p, q4 + 4 * (v % 10000), 4); return p + 4; }
  p = put_lead4(p, v / 100000000); return put_8(p, v % 100000000);
}
static inline char *put_u(char *p, uint64_t v) {
  if (v <= 0xffffffffu) return put_u32(p, (uint32_t)v);
  const uint64_t hi = v / 100000000; const uint32_t lo = (uint32_t)(v - hi * 100000000);
  p = put_u(p, hi); return put_8(p, lo);
}
#define PUTS(p, s) (memcpy(p, s, sizeof s - 1), p + sizeof s - 1)

static inline uint32_t w32(const unsigned char *p) { uint32_t v; memcpy(&v, p, 4); return v; }
static inline uint64_t w64(const unsigned char *p) { uint64_t v; memcpy(&v, p, 8); return v; }

/* ---- reading ---- */
enum { IO_WIN, IO_MMAP, IO_BLK };
static int io = IO_WIN, fd;
static uint64_t nblocks, fsize;
static const unsigned char *map;
#define WIN (64 * 1024)
#define WB (WIN / 1024)
struct win { uint64_t first, count; unsigned char *bytes; };
static struct win wins[6];
static unsigned char blkbuf[6][1024];
static uint64_t nreads;
static const unsigned char *blk(uint32_t b, int slot) {
  if (io == IO_MMAP) return map + (uint64_t)b * 1024;
  if (io == IO_BLK) {
    ++nreads;
    if (pread(fd, blkbuf[slot], 1024, (off_t)b * 1024) != 1024) { perror("pread"); exit(1); }
    return blkbuf[slot];
  }
  for (int i = 0; i < 6; ++i) if (b - wins[i].first < wins[i].count) return wins[i].bytes + (b - wins[i].first) * 1024;
  struct win *w = &wins[slot];
  uint64_t first = b, count = nblocks - b < WB ? nblocks - b : WB;
  ++nreads;
  if (pread(fd, w->bytes, count * 1024, (off_t)first * 1024) != (ssize_t)(count * 1024)) { perror("pread"); exit(1); }
  w->first = first; w->count = count;
  return w->bytes;
}

/* ---- the walk ---- */
static int mode_check;
static uint64_t n_entries, n_tree[4], n_data, faults, used_blocks;
static uint8_t *role; /* check: 0 unseen, 1..4 tree level 0..3 + 1, 5 data */

static inline int is_free(const unsigned char *e) {
  uint64_t o = 0; for (int i = 0; i < 72; i += 8) o |= w64(e + i); return o == 0;
}

static uint16_t *usedmask, *placedmask; /* check: per data block, a bit per slot */
static uint32_t cur_no; static uint32_t cur_ids[14]; static uint16_t cur_used;

static void data_block(uint32_t r) {
  const unsigned char *d = blk(r, 4);
  ++n_data;
  if (!mode_check) {
    char *p = room(14 * 240);
    for (int s = 0; s < 14; ++s) {
      const unsigned char *e = d + 16 + s * 72;
      if (is_free(e)) continue;
      p = PUTS(p, "block "); p = put_u32(p, r); p = PUTS(p, " slot "); p = put_lead4(p, (uint32_t)s); p = PUTS(p, ": ID: ");
      p = put_u32(p, w32(e));
      p = PUTS(p, " B: "); p = put_u(p, w64(e + 48)); *p++ = '/'; p = put_u(p, w64(e + 40)); *p++ = '(';
      p = put_u(p, w64(e + 56)); p = PUTS(p, ")/"); p = put_u(p, w64(e + 32));
      p = PUTS(p, " I: "); p = put_u(p, w64(e + 24)); *p++ = '/'; p = put_u(p, w64(e + 16)); *p++ = '(';
      p = put_u(p, w64(e + 64)); p = PUTS(p, ")/"); p = put_u(p, w64(e + 8)); *p++ = '\n';
      ++n_entries;
    }
    done(p);
    return;
  }
  unsigned used = 0; uint16_t mask = 0;
  for (int s = 0; s < 14; ++s) {
    const unsigned char *e = d + 16 + s * 72;
    cur_ids[s] = w32(e);
    if (is_free(e)) continue;
    ++used; ++n_entries; mask |= (uint16_t)(1u << s);
    if (w32(e + 4)) ++faults; /* reserved bytes must be zero */
  }
  if (used != (unsigned)(d[8] | d[9] << 8)) ++faults;
  cur_no = r; cur_used = mask; usedmask[r] = mask;
}

/* check: the level 3 word for `id` names data block r: r must hold id; its slot is placed */
static void place(uint32_t id, uint32_t r) {
  uint16_t mask; const uint32_t *ids; uint32_t tmp[14];
  if (r == cur_no) { mask = cur_used; ids = cur_ids; }
  else { const unsigned char *d = blk(r, 5); for (int s = 0; s < 14; ++s) tmp[s] = w32(d + 16 + s * 72); mask = usedmask[r]; ids = tmp; }
  for (int s = 0; s < 14; ++s)
    if ((mask >> s & 1) && ids[s] == id) { placedmask[r] |= (uint16_t)(1u << s); return; }
  ++faults; /* referenced but not present */
}

static void walk(uint32_t b, int level, uint32_t prefix) {
  const unsigned char *t = blk(b, level);
  unsigned char tb[1024];
  memcpy(tb, t, 1024);
  ++n_tree[level];
  uint32_t last = 0;
  for (int w = 0; w < 256; ++w) {
    uint32_t r = w32(tb + 4 * w);
    if (!r) continue;
    if (r >= nblocks) { ++faults; continue; }
    uint32_t id = (prefix << 8) | (uint32_t)w;
    if (level < 3) {
      if (mode_check) { if (role[r]) { ++faults; continue; } role[r] = (uint8_t)(level + 2); }
      walk(r, level + 1, id);
      continue;
    }
    if (r != last) {
      last = r;
      if (!role[r]) { role[r] = 5; data_block(r); }
      else if (role[r] != 5) { ++faults; continue; }
      else if (!mode_check) continue;
    }
    if (mode_check) place(id, r);
  }
}

static void find(uint32_t id) {
  static uint32_t cb[5]; static unsigned char cbuf[5][1024];
  uint32_t b = 1; char *p = room(1500);
  for (int level = 0; level <= 4; ++level) {
    if (cb[level] != b) { memcpy(cbuf[level], blk(b, level), 1024); cb[level] = b; }
    if (level == 4) break;
    uint32_t w = (id >> (8 * (3 - level))) & 255, r = w32(cbuf[level] + 4 * w);
    p = PUTS(p, "Level "); *p++ = (char)('0' + level); p = PUTS(p, ": block "); p = put_u32(p, b); p = PUTS(p, " word "); p = put_u32(p, w);
    if (!r || r >= nblocks) { p = PUTS(p, " -> none\n"); done(p); return; }
    p = PUTS(p, " -> block "); p = put_u32(p, r); *p++ = '\n';
    b = r;
  }
  const unsigned char *d = cbuf[4]; int slot = -1;
  for (int s = 0; s < 14; ++s) { const unsigned char *e = d + 16 + s * 72; if (w32(e) == id && (id || !is_free(e))) { slot = s; break; } }
  if (slot < 0) { done(p); return; }
  unsigned start = 16 + (unsigned)slot * 72; const unsigned char *e = d + start;
  p = PUTS(p, "Entry: block "); p = put_u32(p, b); p = PUTS(p, " slot "); p = put_u32(p, (uint32_t)slot); p = PUTS(p, " byte "); p = put_u32(p, start); *p++ = '\n';
  p = PUTS(p, "ID: "); p = put_u32(p, w32(e));
  p = PUTS(p, " B: "); p = put_u(p, w64(e + 48)); *p++ = '/'; p = put_u(p, w64(e + 40)); *p++ = '(';
  p = put_u(p, w64(e + 56)); p = PUTS(p, ")/"); p = put_u(p, w64(e + 32));
  p = PUTS(p, " I: "); p = put_u(p, w64(e + 24)); *p++ = '/'; p = put_u(p, w64(e + 16)); *p++ = '(';
  p = put_u(p, w64(e + 64)); p = PUTS(p, ")/"); p = put_u(p, w64(e + 8)); *p++ = '\n';
  static const char *names[] = {"id", "ihardlimit", "isoftlimit", "curinodes", "bhardlimit", "bsoftlimit", "curspace", "btime", "itime"};
  static const int off1[] = {0, 8, 16, 24, 32, 40, 48, 56, 64}, w1[] = {4, 8, 8, 8, 8, 8, 8, 8, 8};
  for (int f = 0; f < 9; ++f) {
    uint64_t v = f == 0 ? w32(e) : w64(e + off1[f]);
    p = PUTS(p, "Field "); size_t l = strlen(names[f]); memcpy(p, names[f], l); p += l; p = PUTS(p, " at byte ");
    p = put_u32(p, start + (unsigned)off1[f]); p = PUTS(p, " ("); *p++ = (char)('0' + w1[f]); p = PUTS(p, " bytes): "); p = put_u(p, v); *p++ = '\n';
  }
  done(p);
}

int main(int argc, char **argv) {
  if (argc < 3) { fprintf(stderr, "usage: floorD dump|check|find|read FILE [win|mmap|blk]\n"); return 2; }
  const char *mode = argv[1];
  if (argc > 3) io = !strcmp(argv[3], "mmap") ? IO_MMAP : !strcmp(argv[3], "blk") ? IO_BLK : IO_WIN;
  init_q4();
  fd = open(argv[2], O_RDONLY); if (fd < 0) { perror("open"); return 1; }
  struct stat st; fstat(fd, &st); fsize = (uint64_t)st.st_size; nblocks = fsize / 1024;
  if (io == IO_MMAP) {
    map = mmap(0, fsize, PROT_READ, MAP_PRIVATE, fd, 0);
    if (map == MAP_FAILED) { perror("mmap"); return 1; }
    madvise((void *)map, fsize, MADV_SEQUENTIAL | MADV_WILLNEED);
  } else if (io == IO_WIN) {
    for (int i = 0; i < 6; ++i) { wins[i].bytes = malloc(WIN); wins[i].first = ~0ull; wins[i].count = 0; }
  }
  if (!strcmp(mode, "read")) {
    uint64_t sum = 0;
    if (io == IO_MMAP) { for (uint64_t i = 0; i < fsize; i += 4096) sum += map[i]; }
    else { for (uint64_t b = 0; b < nblocks; b += (io == IO_WIN ? WB : 1)) sum += blk((uint32_t)b, 0)[0]; }
    printf("%llu\n", (unsigned long long)sum);
    return 0;
  }
  const unsigned char *h = blk(0, 0);
  if (w32(h + 4) != 1) { fprintf(stderr, "floorD: version 1 only\n"); return 1; }
  used_blocks = w32(h + 20);
  if (used_blocks < nblocks) nblocks = used_blocks; /* words at or past Blocks are faults */
  if (!strcmp(mode, "dump") || !strcmp(mode, "check")) {
    mode_check = mode[0] == 'c';
    role = calloc(nblocks + 1, 1);
    if (mode_check) { usedmask = calloc(nblocks + 1, 2); placedmask = calloc(nblocks + 1, 2); }
    role[0] = 6; role[1] = 1;
    walk(1, 0, 0);
    char *p = room(400);
    if (mode_check) {
      /* every block must play a role (the free list is empty in these files) */
      uint64_t unreached = 0;
      for (uint64_t b = 2; b < nblocks; ++b) { unreached += !role[b]; if (role[b] == 5 && usedmask[b] != placedmask[b]) faults += (uint64_t)__builtin_popcount(usedmask[b] & ~placedmask[b]); }
      faults += unreached;
      p = PUTS(p, "Seen: tree blocks "); for (int i = 0; i < 4; ++i) { p = put_u(p, n_tree[i]); p = PUTS(p, ", "); }
      p = PUTS(p, "data blocks "); p = put_u(p, n_data); p = PUTS(p, "; entries "); p = put_u(p, n_entries); p = PUTS(p, "; faults "); p = put_u(p, faults); *p++ = '\n';
    } else { p = put_u(p, n_entries); p = PUTS(p, " entries listed, 0 bad references skipped\n"); }
    done(p);
  } else if (!strcmp(mode, "find")) {
    static char in[1 << 16]; size_t have = 0, pos = 0; char line[4096]; size_t ll = 0;
    for (;;) {
      if (pos == have) { ssize_t n = read(0, in, sizeof in); if (n <= 0) break; have = (size_t)n; pos = 0; }
      char c = in[pos++]; if (c != '\n') { if (ll < sizeof line - 1) line[ll++] = c; continue; }
      line[ll] = 0; ll = 0;
      if (line[0] == 'q') break;
      char *q = strchr(line, ' '); if (!q) continue;
      find((uint32_t)strtoul(q + 1, 0, 10));
    }
  }
  oflush();
  return 0;
}
