/* Counts the calls to the allocation functions of a process it is preloaded into, and writes the
 * count to the file COUNT_ALLOCATIONS_TO names when the process exits: bench/flash tells from two
 * runs whether an exchange with the radio allocates. Frees are not counted.
 *
 * Usage: LD_PRELOAD=count-allocations.so COUNT_ALLOCATIONS_TO=FILE PROGRAM ... */
#include <errno.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>

/* glibc's own, which need no lookup that would itself allocate. */
extern void *__libc_malloc(size_t size);
extern void *__libc_calloc(size_t count, size_t size);
extern void *__libc_realloc(void *p, size_t size);
extern void *__libc_memalign(size_t alignment, size_t size);

static atomic_long calls;

static void count(void)
{
    atomic_fetch_add_explicit(&calls, 1, memory_order_relaxed);
}

void *malloc(size_t size)
{
    count();
    return __libc_malloc(size);
}

void *calloc(size_t n, size_t size)
{
    count();
    return __libc_calloc(n, size);
}

void *realloc(void *p, size_t size)
{
    count();
    return __libc_realloc(p, size);
}

void *memalign(size_t alignment, size_t size)
{
    count();
    return __libc_memalign(alignment, size);
}

void *aligned_alloc(size_t alignment, size_t size)
{
    count();
    return __libc_memalign(alignment, size);
}

int posix_memalign(void **p, size_t alignment, size_t size)
{
    count();
    *p = __libc_memalign(alignment, size);
    return *p ? 0 : ENOMEM;
}

__attribute__((destructor)) static void report(void)
{
    const long total = atomic_load(&calls);
    const char *path = getenv("COUNT_ALLOCATIONS_TO");
    FILE *f = path ? fopen(path, "w") : NULL;
    if (f) {
        fprintf(f, "%ld\n", total);
        fclose(f);
    }
}
