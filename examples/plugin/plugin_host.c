/* A plugin host in C: the library is a plugin found in a folder at run time, loaded with dlopen, its calls
 * looked up by name, and unloaded when the host is done with it, or when the user turns it off mid-copy.
 *   cc -std=c99 -Wall plugin_host.c -I/opt/belmarun-audioextract/include -ldl -o plugin_host
 *   ./plugin_host /opt/belmarun-audioextract/lib INPUT OUTPUT
 * Copies INPUT's first audio stream to OUTPUT; then loads the plugin again, starts a second copy and
 * turns the plugin off while it runs: that copy is cancelled and leaves no file. Exits 0 when all of that
 * holds. */
#define _POSIX_C_SOURCE 200809L
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <audioextract.h>

/* The eight calls, looked up once per load. */
struct plugin {
    void *handle;
    const char *(*probe)(const char *);
    int32_t (*start)(const char *, const char *, int32_t);
    int32_t (*status)(int32_t);
    const char *(*progress)(int32_t);
    const char *(*result)(int32_t);
    void (*cancel)(int32_t);
    void (*free)(int32_t);
    const char *(*version)(void);
};

static void *symbol(void *handle, const char *name, int *missing)
{
    void *p = dlsym(handle, name);
    if (!p) {
        fprintf(stderr, "the plugin lacks %s\n", name);
        *missing = 1;
    }
    return p;
}

/* Loads the module from DIR by its full path: the FFmpeg it carries sits beside it and is found from there. */
static int plugin_load(struct plugin *p, const char *dir)
{
    char path[4096];
    snprintf(path, sizeof path, "%s/belmarun-audioextract.so", dir);
    memset(p, 0, sizeof *p);
    p->handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!p->handle) {
        fprintf(stderr, "cannot load the plugin: %s\n", dlerror());
        return -1;
    }
    int missing = 0;
    /* dlsym's pointers converted to the calls' types, as POSIX allows. */
    p->probe = (const char *(*)(const char *))symbol(p->handle, "audioextract_probe", &missing);
    p->start = (int32_t(*)(const char *, const char *, int32_t))symbol(p->handle, "audioextract_start", &missing);
    p->status = (int32_t(*)(int32_t))symbol(p->handle, "audioextract_status", &missing);
    p->progress = (const char *(*)(int32_t))symbol(p->handle, "audioextract_progress", &missing);
    p->result = (const char *(*)(int32_t))symbol(p->handle, "audioextract_result", &missing);
    p->cancel = (void (*)(int32_t))symbol(p->handle, "audioextract_cancel", &missing);
    p->free = (void (*)(int32_t))symbol(p->handle, "audioextract_free", &missing);
    p->version = (const char *(*)(void))symbol(p->handle, "audioextract_version", &missing);
    if (missing) {
        dlclose(p->handle);
        return -1;
    }
    return 0;
}

static int ended(int32_t state)
{
    return state != AE_STATE_PENDING && state != AE_STATE_RUNNING;
}

static void pause_ms(long ms)
{
    const struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&t, NULL);
}

int main(int argc, char **argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: %s PLUGIN_DIR INPUT OUTPUT\n", argv[0]);
        return 2;
    }
    const char *dir = argv[1], *in = argv[2], *out = argv[3];
    struct plugin p;

    if (plugin_load(&p, dir) != 0)
        return 1;
    printf("loaded %s\n", p.version());
    int32_t id = p.start(in, out, -1);
    if (id < 0)
        return 1;
    int32_t state;
    while (!ended(state = p.status(id)))
        pause_ms(50);
    printf("%s\n", p.result(id));
    p.free(id);
    dlclose(p.handle);
    if (state != AE_STATE_DONE)
        return 1;

    /* Turned off mid-copy: the host ends its sessions (cancel, then free, which waits for the worker and
     * removes what it wrote) before it unloads. Were a copy still running at dlclose, the module would stay
     * loaded until it ended: it keeps itself loaded once a session has started. */
    if (plugin_load(&p, dir) != 0)
        return 1;
    char second[4096];
    snprintf(second, sizeof second, "%s.second%s", out, strrchr(out, '.') ? strrchr(out, '.') : "");
    id = p.start(in, second, -1);
    if (id < 0)
        return 1;
    p.cancel(id);
    while (!ended(state = p.status(id)))
        pause_ms(10);
    p.free(id);
    dlclose(p.handle);
    FILE *left = fopen(second, "rb");
    if (left)
        fclose(left);
    if (state == AE_STATE_DONE) { /* a short input can be copied before the cancel is seen */
        printf("unloaded: the second copy had ended before the cancel\n");
        return left ? 0 : 1;
    }
    if (state != AE_STATE_CANCELLED || left) {
        fprintf(stderr, "the cancelled copy ended in state %d%s\n", state, left ? " and left its output" : "");
        return 1;
    }
    printf("unloaded mid-copy: nothing left\n");
    return 0;
}
