/* ymalloc: named memory allocation.
 *
 * Every block is charged to a 32-bit module id. For every module id ever used the library counts
 * successful allocations, releases and failed allocations, and the bytes its live blocks hold. A
 * 12-byte head precedes the caller's data: through it a released pointer is checked and charged back
 * to its module, and holders share a block by reference count.
 *
 * All state is per process, zero at load and created on first use; nothing is torn down before the
 * process ends except each thread's cache at that thread's exit. Every entry point may be called from
 * any thread. The platform flag ythread_state (equal to 1 in threaded mode) decides whether the
 * library takes its one lock and keeps per-thread caches. It is 1 at load; a single-threaded process
 * may set it to 0 before its first allocation for the faster mode. It is declared in yruntime.h,
 * installed beside this header.
 *
 * Failures are reported in four ways: a fatal stop (a numbered trace message, then abort) for caller
 * errors that make a block meaningless and for every sign of corruption; a failed platform assertion;
 * a null result with the module's failure counter incremented when memory runs out; an integer result
 * code from the query operations.
 *
 * Choices of this library:
 * - The head's two words are stored XOR-ed with YMALLOC_HEAD_ID_MASK and YMALLOC_HEAD_SIZE_MASK.
 *   The size mask has bit 31 set so that zero-filled memory decodes to a negative requested size, and
 *   the id mask decodes zero-filled memory to an id of component 0x5d1, which no component table
 *   row names.
 * - A request whose total (size + 12, or count * size + 12, the product itself checked for overflow)
 *   does not fit in the head's 32 bits returns null without a block and counts a failure for the
 *   module, on every platform.
 * - ymem_lock(NULL) returns NULL; ymem_refcount(NULL) returns 0.
 * - ystrdup_named(id, NULL) and ymemdup_named(id, NULL, n > 0) return NULL without allocating.
 * - The caller's data is 4 bytes past the tracking allocator's alignment: with 8-byte aligned
 *   underlying blocks it is 4-byte aligned, not 8-byte aligned.
 * - Each thread remembers four of the module records it used last, in thread-local storage, in
 *   front of its lookups: in threaded mode only records its own table holds (forgotten with the
 *   table at thread exit, and never one whose table entry could not be allocated, so such a lookup
 *   still takes the lock and tries again), outside threaded mode a separate set found in the module
 *   table (never consulted in threaded mode). A thread's table moves a hit to the front of its
 *   chain; the module table keeps its order. None of this changes what an operation locks,
 *   allocates, counts or reports.
 * - fork: the child of a process in threaded mode can use the library at once. Fork handlers hold
 *   the library's lock across every fork, so the child starts with the parent's records, counters,
 *   module table and ordered index as they stood at the fork, nobody halfway through a change, and
 *   the lock free. The forking thread's cache stays valid in the child; the other threads' caches
 *   are gone with their threads (the child does not give their memory back). Outside threaded mode
 *   the handlers take no lock, as no operation does. Should the lock fail before a fork, the fork
 *   goes ahead unguarded; should its release fail afterwards, the parent stops with abort (the lock
 *   would otherwise stay held for good), and the child makes its lock afresh. A fork from a signal
 *   handler that interrupted the library while it held the lock waits for good.
 * - The fork handlers are registered with pthread_atfork when the library is loaded: a load-time
 *   constructor that creates none of the library's state, so that no operation's path gains a call
 *   (registering on first use would add a once-control or a lock to every operation, and would
 *   shift the calls that operations make). If the registration fails for want of memory, forks are
 *   unguarded.
 * - Once loaded, the library stays loaded until the process ends (it is linked with -z nodelete):
 *   dlclose leaves it mapped, because every thread that used it in threaded mode runs its
 *   thread-exit destructor when it ends, and every fork runs its handlers. The C library then
 *   keeps its platform services loaded as well; the stand-ins are linked the same way. The library
 *   can be loaded with dlopen into a program not linked with it: its thread-local storage (under
 *   200 bytes) uses the initial-exec model, which the GNU C library serves from the
 *   static space it keeps for libraries loaded later, also for threads started before the dlopen.
 */
#ifndef YMALLOC_H
#define YMALLOC_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define YMALLOC_API __attribute__((visibility("default")))
#else
#define YMALLOC_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Head layout: three 32-bit words in native byte order in front of the caller's data. */
#define YMALLOC_HEAD_SIZE 12u
#define YMALLOC_HEAD_ID_MASK 0x5d1c0a7eu
#define YMALLOC_HEAD_SIZE_MASK 0xb10c5a1eu

/* Buckets of the module table and of every thread's cache. */
#define YMALLOC_TABLE_BUCKETS 1024u

/* The record of one module. Records are created on a module's first allocation and never freed, so
 * a pointer to one stays valid for the life of the process. The counters change only through
 * sequentially consistent 64-bit atomic operations: read them with ymalloc_get_stats. */
typedef struct mstats {
    struct mstats *next;   /* next record in the same table bucket */
    uint32_t id;           /* the module id */
    uint64_t alloc_cnt;    /* successful named allocations, ever */
    uint64_t free_cnt;     /* named blocks released (last reference dropped), ever */
    uint64_t fail_cnt;     /* named allocations that got no memory, ever */
    uint64_t cur_size;     /* bytes held by live blocks, heads included */
    uint64_t cur_req_size; /* bytes requested by callers for live blocks */
} mstats;

struct avl_tree;

/* The module table: bucket (id * 1103515245) mod 2^32, low 10 bits, chains newest first. Guarded by
 * the library's lock in threaded mode; exported for inspection by diagnostic tools only. */
YMALLOC_API extern mstats *table[YMALLOC_TABLE_BUCKETS];

/* The ordered index of all records, null until the first record is created. */
YMALLOC_API extern struct avl_tree *tree;

/* An uninitialised block of size bytes charged to id, or NULL when memory runs out (the module's
 * fail_cnt grows), when the total does not fit in 32 bits (likewise), or when the registry cannot
 * take its lock or create the module's record (nothing counted). id 0 and size 0 stop the process. */
YMALLOC_API void *ymalloc_named(uint32_t id, size_t size);

/* As ymalloc_named for count * size bytes, zero-filled. A zero count or size stops the process. */
YMALLOC_API void *ycalloc_named(uint32_t id, size_t count, size_t size);

/* Drops one reference of a block from the named entry points; the last one releases it and charges
 * it back to its module. NULL does nothing. A block whose count reads 0 or below, or a head whose
 * id has no record, stops the process. */
YMALLOC_API void yfree_named(void *ptr);

/* Takes one more reference of a live named block and returns ptr. Locking a released block (count
 * 0) stops the process. NULL returns NULL. */
YMALLOC_API void *ymem_lock(void *ptr);

/* The block's current reference count, read without validation; 0 for NULL. */
YMALLOC_API int32_t ymem_refcount(const void *ptr);

/* The size the caller asked for when the block was allocated. NULL, or a head whose requested size
 * decodes to 0 or below, fails an assertion. */
YMALLOC_API int32_t ymalloc_get_req_size(const void *ptr);

/* Checks the block's head completely (its module has a record, its sizes are sound) and returns its
 * module id; any fault stops the process. */
YMALLOC_API uint32_t ymalloc_verify(const void *ptr);

/* Marks the library initialised, as every named allocation also does. Nothing depends on the mark:
 * all state is created on first use. */
YMALLOC_API void ymalloc_init_ymalloc(void);

/* Resizes a named block to size bytes charged to id, which may differ from the block's module: the
 * result holds the start of ptr's data (the smaller of both sizes). id 0 stops the process, checked
 * first. A NULL ptr allocates as ymalloc_named; a size of 0 drops one reference of ptr and returns
 * NULL. The same size returns ptr unchanged, moving no counter even for another id. Otherwise a new
 * block is allocated, the data copied and one reference of ptr dropped (a shared block stays with
 * its other holders). When memory runs out the result is NULL and ptr stays valid and untouched. */
YMALLOC_API void *yrealloc_named(uint32_t id, void *ptr, size_t size);

/* A new named block holding str and its terminator, or NULL when memory runs out. A NULL str
 * returns NULL, allocating and counting nothing (id 0 still stops the process). */
YMALLOC_API char *ystrdup_named(uint32_t id, const char *str);

/* A new named block holding the len bytes at src, or NULL when memory runs out. A len of 0 fails an
 * assertion; a NULL src with a nonzero len returns NULL, allocating and counting nothing (id 0
 * still stops the process). */
YMALLOC_API void *ymemdup_named(uint32_t id, const void *src, size_t len);

/* Releases a headless block of the tracking allocator (never one from the named entry points). */
YMALLOC_API void yfree_unnamed(void *ptr);

/* Resizes a headless block of the tracking allocator, exactly as its realloc does. */
YMALLOC_API void *yrealloc_unnamed(void *ptr, size_t size);

/* Result codes of the query operations, beside error numbers of the lock passed through. */
#define YMALLOC_OK 0
#define YMALLOC_ENOENT 2                 /* nothing to report */
#define YMALLOC_EINVAL 22                /* bad argument */
#define YMALLOC_AVL_NOMEM 0x4000440c     /* the ordered index ran out of memory */
#define YMALLOC_AVL_NOT_FOUND 0x40004602 /* no entry: also the end of a walk */

/* Copies the counters of module id to each non-null output, each read as one atomic load. Returns 0,
 * 2 when id has no record, or the error number of a failed lock (threaded mode). The per-thread
 * caches are not consulted. */
YMALLOC_API int ymalloc_get_stats(uint32_t id, uint64_t *alloc_cnt, uint64_t *free_cnt,
                                  uint64_t *fail_cnt, uint64_t *cur_size, uint64_t *cur_req_size);

/* Copies the count and the bytes of the allocations the ordered index has made to each non-null
 * output (zeros before the first named allocation). A failed lock or unlock stops the process. */
YMALLOC_API void ymalloc_get_allocator_stats(uint64_t *node_cnt, uint64_t *node_size);

/* Stores the smallest module id in use through out_id. Returns 0; 2 while the index does not exist
 * (before the first named allocation); 22 for a null out_id; the error number of a failed lock; or
 * the index's search code (YMALLOC_AVL_NOT_FOUND when empty). */
YMALLOC_API int ymalloc_get_first(uint32_t *out_id);

/* Stores the smallest module id in use greater than id (unsigned order, so ids with bit 31 set come
 * last) through out_id. Returns 0; 22 for a null out_id; 2 while the index does not exist; the error
 * number of a failed lock; or the search code, YMALLOC_AVL_NOT_FOUND at the end of the walk, which
 * is silent. A walk is not a snapshot: records created meanwhile appear when above the current id.
 *
 *     uint32_t id;
 *     for (int r = ymalloc_get_first(&id); r == 0; r = ymalloc_get_next(id, &id))
 *         report(id);
 */
YMALLOC_API int ymalloc_get_next(uint32_t id, uint32_t *out_id);

/* ---- Module ids and component names ------------------------------------------------------------
 *
 * A module id is structured: bit 31 set marks an anonymous id; bits 20 to 30 hold the index of the
 * component that owns the memory; bits 0 to 19 are the component's own, never read by the library
 * but passed whole to name callbacks. */
#define YMALLOC_ID_ANON_BIT 0x80000000u
#define YMALLOC_ID_COMP_SHIFT 20
#define YMALLOC_ID_COMP_MASK 0x7ffu  /* after the shift */
#define YMALLOC_ID_OWN_MASK 0xfffffu
#define YMALLOC_ID_IS_ANON(id) (((uint32_t)(id) & YMALLOC_ID_ANON_BIT) != 0)
#define YMALLOC_ID_COMP(id) (((uint32_t)(id) >> YMALLOC_ID_COMP_SHIFT) & YMALLOC_ID_COMP_MASK)
#define YMALLOC_ID_OWN(id) ((uint32_t)(id) & YMALLOC_ID_OWN_MASK)
#define YMALLOC_MAKE_ID(comp, own) \
    ((((uint32_t)(comp) & YMALLOC_ID_COMP_MASK) << YMALLOC_ID_COMP_SHIFT) | ((uint32_t)(own) & YMALLOC_ID_OWN_MASK))

/* The components, one row each of ymalloc_comp_id_table, in index order: X(tag, name) gives the
 * enumerator YMALLOC_COMP_<tag> and the component's short name. Rows 0 to 122 are valid component
 * indexes; row 123 closes the table. */
#define YMALLOC_COMPONENTS(X) \
    /*   0 */ X(FIRST, "unknown")       \
    /*   1 */ X(PROCESS, "process")     \
    /*   2 */ X(ANON, "anonymous")      \
    /*   3 */ X(IPC, "ipc")             \
    /*   4 */ X(CONFIG, "config")       \
    /*   5 */ X(LOG, "log")             \
    /*   6 */ X(TIMER, "timer")         \
    /*   7 */ X(STORAGE, "storage")     \
    /*   8 */ X(NETD, "netd")           \
    /*   9 */ X(MGMTD, "mgmtd")         \
    /*  10 */ X(SCHED, "sched")         \
    /*  11 */ X(EVENT, "event")         \
    /*  12 */ X(MSGQ, "msgq")           \
    /*  13 */ X(SHMEM, "shmem")         \
    /*  14 */ X(CRYPTO, "crypto")       \
    /*  15 */ X(CERT, "cert")           \
    /*  16 */ X(AUTH, "auth")           \
    /*  17 */ X(ACL, "acl")             \
    /*  18 */ X(AUDIT, "audit")         \
    /*  19 */ X(ALARM, "alarm")         \
    /*  20 */ X(HEALTH, "health")       \
    /*  21 */ X(WATCHDOG, "watchdog")   \
    /*  22 */ X(PROCMGR, "procmgr")     \
    /*  23 */ X(SVCMGR, "svcmgr")       \
    /*  24 */ X(PKGMGR, "pkgmgr")       \
    /*  25 */ X(UPGRADE, "upgrade")     \
    /*  26 */ X(LICENSE, "license")     \
    /*  27 */ X(CLOCK, "clock")         \
    /*  28 */ X(TIMESYNC, "timesync")   \
    /*  29 */ X(DHCPD, "dhcpd")         \
    /*  30 */ X(RESOLVER, "resolver")   \
    /*  31 */ X(ROUTE, "route")         \
    /*  32 */ X(ARP, "arp")             \
    /*  33 */ X(IFMGR, "ifmgr")         \
    /*  34 */ X(VLAN, "vlan")           \
    /*  35 */ X(BRIDGE, "bridge")       \
    /*  36 */ X(FIREWALL, "firewall")   \
    /*  37 */ X(NAT, "nat")             \
    /*  38 */ X(QOS, "qos")             \
    /*  39 */ X(TUNNEL, "tunnel")       \
    /*  40 */ X(IPSEC, "ipsec")         \
    /*  41 */ X(VPN, "vpn")             \
    /*  42 */ X(LLDP, "lldp")           \
    /*  43 */ X(SNMPD, "snmpd")         \
    /*  44 */ X(NETCONF, "netconf")     \
    /*  45 */ X(RESTAPI, "restapi")     \
    /*  46 */ X(CLI, "cli")             \
    /*  47 */ X(WEBUI, "webui")         \
    /*  48 */ X(SHELL, "shell")         \
    /*  49 */ X(TELEMETRY, "telemetry") \
    /*  50 */ X(METRICS, "metrics")     \
    /*  51 */ X(TRACE, "trace")         \
    /*  52 */ X(DEBUG, "debug")         \
    /*  53 */ X(COREDUMP, "coredump")   \
    /*  54 */ X(CRASHREP, "crashrep")   \
    /*  55 */ X(SYSLOG, "syslog")       \
    /*  56 */ X(LOGROT, "logrot")       \
    /*  57 */ X(FSMON, "fsmon")         \
    /*  58 */ X(FILESVC, "filesvc")     \
    /*  59 */ X(DB, "db")               \
    /*  60 */ X(CACHE, "cache")         \
    /*  61 */ X(KVSTORE, "kvstore")     \
    /*  62 */ X(PERSIST, "persist")     \
    /*  63 */ X(BACKUP, "backup")       \
    /*  64 */ X(RESTORE, "restore")     \
    /*  65 */ X(SYNC, "sync")           \
    /*  66 */ X(REPLICA, "replica")     \
    /*  67 */ X(CLUSTER, "cluster")     \
    /*  68 */ X(HA, "ha")               \
    /*  69 */ X(ELECTION, "election")   \
    /*  70 */ X(HEARTBEAT, "heartbeat") \
    /*  71 */ X(DISCOVERY, "discovery") \
    /*  72 */ X(REGISTRY, "registry")   \
    /*  73 */ X(NAMING, "naming")       \
    /*  74 */ X(LOCALE, "locale")       \
    /*  75 */ X(I18N, "i18n")           \
    /*  76 */ X(POWER, "power")         \
    /*  77 */ X(THERMAL, "thermal")     \
    /*  78 */ X(FAN, "fan")             \
    /*  79 */ X(SENSOR, "sensor")       \
    /*  80 */ X(LED, "led")             \
    /*  81 */ X(GPIO, "gpio")           \
    /*  82 */ X(I2C, "i2c")             \
    /*  83 */ X(SPI, "spi")             \
    /*  84 */ X(USB, "usb")             \
    /*  85 */ X(PCI, "pci")             \
    /*  86 */ X(SERIAL, "serial")       \
    /*  87 */ X(CONSOLE, "console")     \
    /*  88 */ X(BOOT, "boot")           \
    /*  89 */ X(INIT, "init")           \
    /*  90 */ X(HWMON, "hwmon")         \
    /*  91 */ X(INVENTORY, "inventory") \
    /*  92 */ X(FRU, "fru")             \
    /*  93 */ X(SLOTMGR, "slotmgr")     \
    /*  94 */ X(PORTMGR, "portmgr")     \
    /*  95 */ X(LINKMGR, "linkmgr")     \
    /*  96 */ X(PHY, "phy")             \
    /*  97 */ X(OPTICS, "optics")       \
    /*  98 */ X(FABRIC, "fabric")       \
    /*  99 */ X(SWITCHD, "switchd")     \
    /* 100 */ X(FWD, "fwd")             \
    /* 101 */ X(PKTIO, "pktio")         \
    /* 102 */ X(BUFMGR, "bufmgr")       \
    /* 103 */ X(POOLMGR, "poolmgr")     \
    /* 104 */ X(MEMMON, "memmon")       \
    /* 105 */ X(CPUMON, "cpumon")       \
    /* 106 */ X(PERFMON, "perfmon")     \
    /* 107 */ X(STATS, "stats")         \
    /* 108 */ X(COUNTER, "counter")     \
    /* 109 */ X(REPORT, "report")       \
    /* 110 */ X(NOTIFY, "notify")       \
    /* 111 */ X(MAIL, "mail")           \
    /* 112 */ X(SCRIPT, "script")       \
    /* 113 */ X(PLUGIN, "plugin")       \
    /* 114 */ X(JSON, "json")           \
    /* 115 */ X(XML, "xml")             \
    /* 116 */ X(PARSER, "parser")       \
    /* 117 */ X(COMPRESS, "compress")   \
    /* 118 */ X(UTIL, "util")           \
    /* 119 */ X(RPC, "rpc")             \
    /* 120 */ X(PUBSUB, "pubsub")       \
    /* 121 */ X(STREAM, "stream")       \
    /* 122 */ X(MEDIA, "media")         \
    /* 123 */ X(LAST, "invalid")

#define YMALLOC_COMP_ENUMERATOR_(tag, name) YMALLOC_COMP_##tag,
enum ymalloc_comp { YMALLOC_COMPONENTS(YMALLOC_COMP_ENUMERATOR_) };
#undef YMALLOC_COMP_ENUMERATOR_

#define YMALLOC_COMP_ROWS 124u      /* rows of ymalloc_comp_id_table */
#define YMALLOC_COMP_MAX_VALID 122u /* the highest component index that names a component */

/* Names one module id of a component: a NUL-terminated name the caller does not free, or NULL. */
typedef const char *(*ymalloc_name_cb)(uint32_t id);

/* One row of the component table. name and enum_name never change; callback is written by
 * ymalloc_init and read by ymalloc_get_name, both as relaxed atomic accesses. */
typedef struct ymalloc_comp_id_entry {
    const char *name;          /* short component name, e.g. "process" */
    const char *enum_name;     /* the row's enumerator written out, e.g. "YMALLOC_COMP_PROCESS" */
    ymalloc_name_cb callback;  /* names this component's ids when set; NULL at load */
} ymalloc_comp_id_entry;

YMALLOC_API extern ymalloc_comp_id_entry ymalloc_comp_id_table[YMALLOC_COMP_ROWS];

/* Registers callback to name the ids of id's component, or the ids of every anonymous component
 * when id has bit 31 set. A later registration replaces an earlier one; no lock is taken. Returns 0,
 * or 22 when callback is NULL (checked first) or the component index is above 122. */
YMALLOC_API int ymalloc_init(uint32_t id, ymalloc_name_cb callback);

/* The name of id: for an anonymous id the anonymous callback's answer, or "annonymous" when none is
 * registered; NULL for a component index above 122; otherwise the component's callback's answer, or
 * its row's name when none is registered. */
YMALLOC_API const char *ymalloc_get_name(uint32_t id);

/* The smallest module id in use whose name (as ymalloc_get_name gives it) equals name byte for
 * byte, or 0 when none does. Ids whose component index field is above 122 (anonymous ids
 * included) and ids whose name is NULL are passed over. Walks the ids with ymalloc_get_first and
 * ymalloc_get_next, so it costs one index search per id in use. A NULL name fails an assertion. */
YMALLOC_API uint32_t ymalloc_name_to_id(const char *name);

#ifdef __cplusplus
}
#endif

#endif
