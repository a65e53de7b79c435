/* The guest's side of the kernel tier: asks the booted kernel about its quota files through
 * quotactl(2), and makes it add and delete entries by creating, chowning and deleting files.
 * Built static, it runs inside the initramfs with nothing else around it.
 *
 *   quota_guest list TYPE DEV                every id the kernel's quota file holds, from 0 up
 *   quota_guest get TYPE DEV ID...           one id each, or the error the kernel gives
 *   quota_guest setlimits TYPE DEV ID BHARD BSOFT IHARD ISOFT
 *   quota_guest own TYPE DIR ID...           creates DIR/own-ID owned by ID, or the error
 *   quota_guest churn DIR DEV SEED FILES     thousands of ids added, limited and deleted
 *   quota_guest quotaon TYPE DEV FORMAT FILE turns on quota of a journaled quota file
 *                                            (FORMAT vfsv0 or vfsv1), as an administrator does
 *
 * TYPE is user, group or project. An id prints as
 *   ID bhardlimit bsoftlimit curspace ihardlimit isoftlimit curinodes btime itime
 * in decimal, the limits in 1 KiB blocks and the space in bytes, as quotactl gives them. An
 * error prints as "ID error ERRNO MESSAGE". The exit status is 0 when every request was
 * answered, whatever the answers, and 1 on a bad command line or a failed step of churn. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <linux/fs.h>
#include <linux/quota.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

static int quota_type(const char *name) {
    if (strcmp(name, "user") == 0) return USRQUOTA;
    if (strcmp(name, "group") == 0) return GRPQUOTA;
    if (strcmp(name, "project") == 0) return PRJQUOTA;
    fprintf(stderr, "quota_guest: unknown quota type %s\n", name);
    exit(1);
}

static uint32_t parse_id(const char *text) {
    char *end;
    errno = 0;
    const unsigned long long v = strtoull(text, &end, 0);
    if (errno || *end || end == text || v > UINT32_MAX) {
        fprintf(stderr, "quota_guest: bad number %s\n", text);
        exit(1);
    }
    return (uint32_t)v;
}

static uint64_t parse_u64(const char *text) {
    char *end;
    errno = 0;
    const unsigned long long v = strtoull(text, &end, 0);
    if (errno || *end || end == text) {
        fprintf(stderr, "quota_guest: bad number %s\n", text);
        exit(1);
    }
    return v;
}

static long quotactl_call(int cmd, int type, const char *dev, uint32_t id, void *addr) {
    return syscall(SYS_quotactl, QCMD(cmd, type), dev, (int)id, addr);
}

static void print_error(uint32_t id, int err) {
    printf("%" PRIu32 " error %d %s\n", id, err, strerror(err));
}

static void print_fields(uint32_t id, uint64_t bhard, uint64_t bsoft, uint64_t curspace,
                         uint64_t ihard, uint64_t isoft, uint64_t curinodes, uint64_t btime,
                         uint64_t itime) {
    printf("%" PRIu32 " %" PRIu64 " %" PRIu64 " %" PRIu64 " %" PRIu64 " %" PRIu64 " %" PRIu64
           " %" PRIu64 " %" PRIu64 "\n",
           id, bhard, bsoft, curspace, ihard, isoft, curinodes, btime, itime);
}

/* Q_GETNEXTQUOTA from id 0 until the kernel says there is none further (ENOENT), or fails,
 * or the id reached is the last one below 4294967295, which the kernel reserves (it refuses
 * to look it up with EINVAL). */
static int list_ids(int type, const char *dev) {
    uint64_t next = 0;
    unsigned long listed = 0;
    while (next < UINT32_MAX) {
        struct if_nextdqblk q;
        memset(&q, 0, sizeof q);
        if (quotactl_call(Q_GETNEXTQUOTA, type, dev, (uint32_t)next, &q) != 0) {
            const int err = errno;
            if (err == ENOENT) break;
            printf("stopped at id %" PRIu64 ": error %d %s\n", next, err, strerror(err));
            return 0;
        }
        print_fields(q.dqb_id, q.dqb_bhardlimit, q.dqb_bsoftlimit, q.dqb_curspace, q.dqb_ihardlimit,
                     q.dqb_isoftlimit, q.dqb_curinodes, q.dqb_btime, q.dqb_itime);
        ++listed;
        next = (uint64_t)q.dqb_id + 1;
    }
    printf("listed %lu\n", listed);
    return 0;
}

static int get_ids(int type, const char *dev, int count, char **ids) {
    for (int i = 0; i < count; ++i) {
        const uint32_t id = parse_id(ids[i]);
        struct if_dqblk q;
        memset(&q, 0, sizeof q);
        if (quotactl_call(Q_GETQUOTA, type, dev, id, &q) != 0)
            print_error(id, errno);
        else
            print_fields(id, q.dqb_bhardlimit, q.dqb_bsoftlimit, q.dqb_curspace, q.dqb_ihardlimit,
                         q.dqb_isoftlimit, q.dqb_curinodes, q.dqb_btime, q.dqb_itime);
    }
    return 0;
}

static int set_limits(int type, const char *dev, uint32_t id, uint64_t bhard, uint64_t bsoft,
                      uint64_t ihard, uint64_t isoft) {
    struct if_dqblk q;
    memset(&q, 0, sizeof q);
    q.dqb_bhardlimit = bhard;
    q.dqb_bsoftlimit = bsoft;
    q.dqb_ihardlimit = ihard;
    q.dqb_isoftlimit = isoft;
    q.dqb_valid = QIF_LIMITS;
    return quotactl_call(Q_SETQUOTA, type, dev, id, &q) == 0 ? 0 : errno;
}

static int set_times(int type, const char *dev, uint32_t id, uint64_t btime, uint64_t itime) {
    struct if_dqblk q;
    memset(&q, 0, sizeof q);
    q.dqb_btime = btime;
    q.dqb_itime = itime;
    q.dqb_valid = QIF_TIMES;
    return quotactl_call(Q_SETQUOTA, type, dev, id, &q) == 0 ? 0 : errno;
}

static int set_project(int fd, uint32_t project) {
    struct fsxattr attr;
    if (ioctl(fd, FS_IOC_FSGETXATTR, &attr) != 0) return errno;
    attr.fsx_projid = project;
    return ioctl(fd, FS_IOC_FSSETXATTR, &attr) == 0 ? 0 : errno;
}

/* Gives the open file fd to `id` as owner of `type`, leaving the other owners as they are. */
static int give_to(int fd, int type, uint32_t id) {
    if (type == PRJQUOTA) return set_project(fd, id);
    const int r = type == USRQUOTA ? fchown(fd, id, (gid_t)-1) : fchown(fd, (uid_t)-1, id);
    return r == 0 ? 0 : errno;
}

static int own_ids(int type, const char *dir, int count, char **ids) {
    for (int i = 0; i < count; ++i) {
        const uint32_t id = parse_id(ids[i]);
        char path[4096];
        snprintf(path, sizeof path, "%s/own-%" PRIu32, dir, id);
        const int fd = open(path, O_CREAT | O_WRONLY | O_TRUNC, 0644);
        if (fd < 0) {
            print_error(id, errno);
            continue;
        }
        const int err = give_to(fd, type, id);
        close(fd);
        if (err) {
            unlink(path);
            print_error(id, err);
        } else {
            printf("%" PRIu32 " owns %s\n", id, path);
        }
    }
    return 0;
}

/* A small deterministic generator, so that a seed names the same churn every time. */
static uint64_t rng_state;
static uint32_t rng_next(void) {
    rng_state ^= rng_state << 13;
    rng_state ^= rng_state >> 7;
    rng_state ^= rng_state << 17;
    return (uint32_t)(rng_state >> 16);
}

/* Two ids in three from a dense run above `base`, the rest anywhere in 1 .. 2^32 - 2. */
static uint32_t churn_id(uint32_t base, uint32_t dense_span) {
    const uint32_t r = rng_next();
    if (r % 3 != 0) return base + rng_next() % dense_span;
    return 1 + rng_next() % 0xfffffffdu;
}

struct churn_file {
    uint32_t ids[3]; /* user, group, project */
};

static int fail_step(const char *what, const char *path, int err) {
    printf("churn: %s %s: %s\n", what, path, strerror(err));
    return 1;
}

/* Creates `files` files of a few KiB under random owners, then limits a quarter of the ids,
 * puts times on some, and deletes a third of the files (ids without limits and without files
 * leave the quota file; so do some limited ids whose limits go back to 0). */
static int churn(const char *dir, const char *dev, uint64_t seed, uint32_t files) {
    static const uint32_t bases[3] = {1000, 20000, 300000};
    static const int types[3] = {USRQUOTA, GRPQUOTA, PRJQUOTA};
    rng_state = seed * 0x9e3779b97f4a7c15ull + 1;
    struct churn_file *all = calloc(files, sizeof *all);
    if (!all) return fail_step("allocating", "", ENOMEM);
    const uint32_t dense_span = files / 2 + 1;
    static char data[8192];
    memset(data, 0x5a, sizeof data);
    char path[4096];
    unsigned long limited = 0, timed = 0, deleted = 0, cleared = 0;
    for (uint32_t i = 0; i < files; ++i) {
        snprintf(path, sizeof path, "%s/churn-%" PRIu64 "-%" PRIu32, dir, seed, i);
        const int fd = open(path, O_CREAT | O_WRONLY | O_TRUNC, 0644);
        if (fd < 0) return fail_step("creating", path, errno);
        const size_t size = (rng_next() % 9) * 1024;
        if (size && write(fd, data, size) != (ssize_t)size)
            return fail_step("writing", path, errno);
        for (int t = 0; t < 3; ++t) {
            all[i].ids[t] = churn_id(bases[t], dense_span);
            const int err = give_to(fd, types[t], all[i].ids[t]);
            if (err) return fail_step("giving away", path, err);
        }
        if (close(fd) != 0) return fail_step("closing", path, errno);
    }
    for (uint32_t i = 0; i < files; i += 4) {
        for (int t = 0; t < 3; ++t) {
            const uint64_t bhard = 1 + rng_next() % 100000;
            /* Soft limits below what some ids use start their grace times. */
            int err = set_limits(types[t], dev, all[i].ids[t], bhard, rng_next() % 8,
                                 1 + rng_next() % 1000, rng_next() % 2);
            if (err) return fail_step("limiting in", dev, err);
            ++limited;
            if (i % 8 == 0) {
                err = set_times(types[t], dev, all[i].ids[t], 1700000000u + rng_next() % 100000,
                                1800000000u + rng_next() % 100000);
                if (err) return fail_step("timing in", dev, err);
                ++timed;
            }
        }
    }
    for (uint32_t i = 0; i < files; ++i) {
        if (i % 3 != 1) continue;
        snprintf(path, sizeof path, "%s/churn-%" PRIu64 "-%" PRIu32, dir, seed, i);
        if (unlink(path) != 0) return fail_step("deleting", path, errno);
        ++deleted;
        if (i % 12 == 4) {
            for (int t = 0; t < 3; ++t) {
                const int err = set_limits(types[t], dev, all[i].ids[t], 0, 0, 0, 0);
                if (err) return fail_step("clearing limits in", dev, err);
            }
            ++cleared;
        }
    }
    free(all);
    printf("churn: %" PRIu32 " files, %lu limits, %lu times, %lu deleted, %lu cleared\n", files,
           limited, timed, deleted, cleared);
    return 0;
}

/* Q_QUOTAON with the quota file FILE in the format named (vfsv0: 32-bit limits, vfsv1). */
static int quota_on(int type, const char *dev, const char *format, const char *file) {
    int format_id;
    if (strcmp(format, "vfsv0") == 0)
        format_id = QFMT_VFS_V0;
    else if (strcmp(format, "vfsv1") == 0)
        format_id = QFMT_VFS_V1;
    else {
        fprintf(stderr, "quota_guest: unknown format %s\n", format);
        exit(1);
    }
    if (syscall(SYS_quotactl, QCMD(Q_QUOTAON, type), dev, format_id, file) != 0) {
        const int err = errno;
        printf("quotaon %s: error %d %s\n", file, err, strerror(err));
        return 1;
    }
    printf("quotaon %s %s\n", format, file);
    return 0;
}

static int usage(void) {
    fprintf(stderr,
            "usage: quota_guest list TYPE DEV | get TYPE DEV ID... | "
            "setlimits TYPE DEV ID BHARD BSOFT IHARD ISOFT | own TYPE DIR ID... | "
            "churn DIR DEV SEED FILES | quotaon TYPE DEV FORMAT FILE\n");
    return 1;
}

int main(int argc, char **argv) {
    setvbuf(stdout, NULL, _IOFBF, 1 << 16);
    if (argc < 2) return usage();
    const char *what = argv[1];
    int status;
    if (strcmp(what, "list") == 0 && argc == 4) {
        status = list_ids(quota_type(argv[2]), argv[3]);
    } else if (strcmp(what, "get") == 0 && argc >= 4) {
        status = get_ids(quota_type(argv[2]), argv[3], argc - 4, argv + 4);
    } else if (strcmp(what, "setlimits") == 0 && argc == 9) {
        const uint32_t id = parse_id(argv[4]);
        const int err = set_limits(quota_type(argv[2]), argv[3], id, parse_u64(argv[5]),
                                   parse_u64(argv[6]), parse_u64(argv[7]), parse_u64(argv[8]));
        if (err) print_error(id, err);
        status = err ? 1 : 0;
    } else if (strcmp(what, "own") == 0 && argc >= 4) {
        status = own_ids(quota_type(argv[2]), argv[3], argc - 4, argv + 4);
    } else if (strcmp(what, "quotaon") == 0 && argc == 6) {
        status = quota_on(quota_type(argv[2]), argv[3], argv[4], argv[5]);
    } else if (strcmp(what, "churn") == 0 && argc == 6) {
        status = churn(argv[2], argv[3], parse_u64(argv[4]), parse_id(argv[5]));
    } else {
        return usage();
    }
    if (fflush(stdout) != 0) return 1;
    return status;
}
