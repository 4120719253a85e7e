// The Node-API face of the library: its calls, its constants, and its one-caller rules kept here.
//
// The library takes its probe from one thread at a time and its session calls from one thread at a time, and
// lets a probe run beside the session calls. probe and free can block (a silent server, a worker being
// joined), so they run on libuv's thread pool; the other calls return at once and run on the JS thread. Each
// group has its own lock, so a slow probe never holds up the calls that start and watch extractions.
#include <napi.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>

#include "audioextract.h"
#include "header_constants.h"
#include "library.h"
#include "log_bridge.h"

namespace {

constexpr size_t kMaxAlloc = 64u << 20;  // FFmpeg's largest single allocation: a forged size asks for more

// Written by whichever environment's thread loads the library first, read on the pool's threads and every
// environment's: published with release and read with acquire, so no thread sees the pointer before the
// table it points to.
std::atomic<const ae_calls *> loaded_calls{nullptr};
const ae_calls *lib_now()
{
    return loaded_calls.load(std::memory_order_acquire);
}
std::mutex probe_lock;
std::mutex session_lock;

// The process has one table of sessions, shared by every environment that loads the addon (the main thread,
// worker threads, a reloaded page). Each session belongs to the environment that started it: only that one
// frees it, and when it goes away (a worker terminated, a page reloaded, the process exiting) its sessions
// are cancelled and freed, leaving no file, while other environments' sessions run on. An id is reused by
// whoever starts next, so owners are tokens that are never reused, not addresses.
using env_token = uint64_t;
std::array<env_token, AE_MAX_SESSIONS> owner_of{};  // guarded by session_lock; 0: no environment's
std::atomic<env_token> next_token{1};

struct env_state {
    env_token token;
};

env_token token_of(const Napi::CallbackInfo &info)
{
    return static_cast<env_state *>(info.Data())->token;
}

bool owned(int32_t id, env_token token)
{
    return id >= 0 && id < AE_MAX_SESSIONS && owner_of[id] == token;
}

// Cancels and frees a session of this environment's. Called with session_lock held.
void release(int32_t id, env_token token)
{
    if (!owned(id, token))
        return;
    lib_now()->cancel(id);
    lib_now()->free(id);
    owner_of[id] = 0;
}

// The environment is going away: nothing of it may outlive it. Runs on its own thread, after its last
// JavaScript; free waits for each worker to stop, which a cancel makes prompt.
void release_environment(void *arg)
{
    auto *state = static_cast<env_state *>(arg);
    if (lib_now()) {
        std::lock_guard<std::mutex> hold(session_lock);
        for (int32_t id = 0; id < AE_MAX_SESSIONS; ++id)
            release(id, state->token);
    }
    delete state;
}

const ae_calls &loaded(Napi::Env env)
{
    const ae_calls *lib = lib_now();
    if (!lib)
        throw Napi::Error::New(env, "the audioextract library is not loaded");
    return *lib;
}

// A path argument: a Buffer of its bytes (the package encodes strings as UTF-8), without a NUL inside.
std::string path_arg(const Napi::CallbackInfo &info, size_t i)
{
    if (!info[i].IsBuffer())
        throw Napi::TypeError::New(info.Env(), "a path must reach the addon as a Buffer");
    auto b = info[i].As<Napi::Buffer<char>>();
    std::string s(b.Data(), b.Length());
    if (s.find('\0') != std::string::npos)
        throw Napi::TypeError::New(info.Env(), "a path holds a NUL byte");
    return s;
}

int32_t id_arg(const Napi::CallbackInfo &info, size_t i)
{
    if (!info[i].IsNumber())
        throw Napi::TypeError::New(info.Env(), "a session id must be a number");
    return info[i].As<Napi::Number>().Int32Value();
}

// Texts are copied while the lock that guards their buffer is held.
Napi::Buffer<char> bytes(Napi::Env env, const char *text)
{
    return Napi::Buffer<char>::Copy(env, text, std::strlen(text));
}

Napi::Value load(const Napi::CallbackInfo &info)
{
    if (!info[0].IsString())
        throw Napi::TypeError::New(info.Env(), "load takes the module's path");
    std::string error;
    const ae_calls *lib = ae_library_load(info[0].As<Napi::String>().Utf8Value(), kMaxAlloc, &error);
    if (!lib)
        throw Napi::Error::New(info.Env(), "cannot load the audioextract library: " + error);
    loaded_calls.store(lib, std::memory_order_release);
    return Napi::String::New(info.Env(), lib->version());
}

// A call on the thread pool whose outcome is a Buffer or nothing.
class PoolCall : public Napi::AsyncWorker {
public:
    enum class Kind { probe, free };
    PoolCall(Napi::Env env, Kind kind, std::string path, int32_t id, env_token token)
        : Napi::AsyncWorker(env, kind == Kind::probe ? "audioextract.probe" : "audioextract.free"),
          deferred_(Napi::Promise::Deferred::New(env)), kind_(kind), path_(std::move(path)), id_(id), token_(token)
    {
    }
    Napi::Promise promise() { return deferred_.Promise(); }

protected:
    void Execute() override
    {
        if (kind_ == Kind::probe) {
            std::lock_guard<std::mutex> hold(probe_lock);
            text_ = lib_now()->probe(path_.c_str());
        } else {
            std::lock_guard<std::mutex> hold(session_lock);
            release(id_, token_);  // already released if its environment went away meanwhile
        }
    }
    void OnOK() override
    {
        if (kind_ == Kind::probe)
            deferred_.Resolve(Napi::Buffer<char>::Copy(Env(), text_.data(), text_.size()));
        else
            deferred_.Resolve(Env().Undefined());
    }
    void OnError(const Napi::Error &e) override { deferred_.Reject(e.Value()); }

private:
    Napi::Promise::Deferred deferred_;
    Kind kind_;
    std::string path_;
    int32_t id_;
    env_token token_;
    std::string text_;
};

Napi::Value probe(const Napi::CallbackInfo &info)
{
    loaded(info.Env());
    auto *call = new PoolCall(info.Env(), PoolCall::Kind::probe, path_arg(info, 0), 0, 0);
    Napi::Promise p = call->promise();
    call->Queue();  // the worker deletes itself once settled
    return p;
}

Napi::Value free_async(const Napi::CallbackInfo &info)
{
    loaded(info.Env());
    auto *call = new PoolCall(info.Env(), PoolCall::Kind::free, {}, id_arg(info, 0), token_of(info));
    Napi::Promise p = call->promise();
    call->Queue();
    return p;
}

// For the process's exit, when nothing asynchronous runs any more: cancel and free at once.
Napi::Value free_now(const Napi::CallbackInfo &info)
{
    loaded(info.Env());
    int32_t id = id_arg(info, 0);
    std::lock_guard<std::mutex> hold(session_lock);
    release(id, token_of(info));
    return info.Env().Undefined();
}

Napi::Value start(const Napi::CallbackInfo &info)
{
    const ae_calls &l = loaded(info.Env());
    std::string in = path_arg(info, 0), out = path_arg(info, 1);
    int32_t stream = id_arg(info, 2);
    std::lock_guard<std::mutex> hold(session_lock);
    const int32_t id = l.start(in.c_str(), out.c_str(), stream);
    if (id >= 0 && id < AE_MAX_SESSIONS)
        owner_of[id] = token_of(info);
    return Napi::Number::New(info.Env(), id);
}

Napi::Value status(const Napi::CallbackInfo &info)
{
    const ae_calls &l = loaded(info.Env());
    int32_t id = id_arg(info, 0);
    std::lock_guard<std::mutex> hold(session_lock);
    return Napi::Number::New(info.Env(), l.status(id));
}

Napi::Value progress(const Napi::CallbackInfo &info)
{
    const ae_calls &l = loaded(info.Env());
    int32_t id = id_arg(info, 0);
    std::lock_guard<std::mutex> hold(session_lock);
    return Napi::String::New(info.Env(), l.progress(id));  // numbers only: always UTF-8
}

Napi::Value result(const Napi::CallbackInfo &info)
{
    const ae_calls &l = loaded(info.Env());
    int32_t id = id_arg(info, 0);
    std::lock_guard<std::mutex> hold(session_lock);
    return bytes(info.Env(), l.result(id));  // holds the output path's bytes as they are
}

Napi::Value cancel(const Napi::CallbackInfo &info)
{
    const ae_calls &l = loaded(info.Env());
    int32_t id = id_arg(info, 0);
    std::lock_guard<std::mutex> hold(session_lock);
    l.cancel(id);
    return info.Env().Undefined();
}

Napi::Value set_log_level(const Napi::CallbackInfo &info)
{
    return Napi::Boolean::New(info.Env(), ae_library_log_level(id_arg(info, 0)));
}

Napi::Value route_log(const Napi::CallbackInfo &info)
{
    return Napi::Boolean::New(info.Env(), ae_library_route_log(id_arg(info, 0)));
}

// The lines the bridge has queued, oldest first, as [level, text] pairs, and how many it had to drop.
Napi::Value take_log(const Napi::CallbackInfo &info)
{
    Napi::Env env = info.Env();
    Napi::Array lines = Napi::Array::New(env);
    char text[AE_LOG_LINE_MAX];
    int level = 0;
    for (uint32_t i = 0; ae_log_bridge_take(text, sizeof text, &level); ++i) {
        Napi::Array line = Napi::Array::New(env, 2);
        line.Set(0u, level);
        line.Set(1u, bytes(env, text));  // FFmpeg's text: a file's tags may hold any bytes
        lines.Set(i, line);
    }
    Napi::Object taken = Napi::Object::New(env);
    taken.Set("lines", lines);
    taken.Set("dropped", static_cast<double>(ae_log_bridge_dropped()));
    return taken;
}

Napi::Value set_max_alloc(const Napi::CallbackInfo &info)
{
    if (!info[0].IsNumber() || info[0].As<Napi::Number>().DoubleValue() < 1)
        throw Napi::TypeError::New(info.Env(), "setMaxAlloc takes a positive number of bytes");
    return Napi::Boolean::New(info.Env(),
                              ae_library_max_alloc(static_cast<size_t>(info[0].As<Napi::Number>().DoubleValue())));
}

Napi::Object init(Napi::Env env, Napi::Object exports)
{
    auto *state = new env_state{next_token++};
    if (napi_add_env_cleanup_hook(env, release_environment, state) != napi_ok) {
        delete state;
        throw Napi::Error::New(env, "cannot watch the environment's end");
    }
    auto fn = [&](const char *name, Napi::Function::Callback cb) {
        exports.Set(name, Napi::Function::New(env, cb, name, state));
    };
    fn("load", load);
    fn("probe", probe);
    fn("start", start);
    fn("status", status);
    fn("progress", progress);
    fn("result", result);
    fn("cancel", cancel);
    fn("free", free_async);
    fn("freeNow", free_now);
    fn("setLogLevel", set_log_level);
    fn("routeLog", route_log);
    fn("takeLog", take_log);
    fn("setMaxAlloc", set_max_alloc);

    // The header's numbers and texts, so the package restates none of them (the lists are made from the
    // header by scripts/header_constants.py).
    Napi::Object c = Napi::Object::New(env);
#define AE_SET_NUMBER(name, value) c.Set(#name, value);
    AE_HEADER_NUMBERS(AE_SET_NUMBER)
#undef AE_SET_NUMBER
    exports.Set("constants", c);

    Napi::Object texts = Napi::Object::New(env);
#define AE_SET_TEXT(name, value) texts.Set(#name, value);
    AE_HEADER_TEXTS(AE_SET_TEXT)
#undef AE_SET_TEXT
    exports.Set("texts", texts);

    const char *input_texts[] = {AE_INPUT_TEXTS};
    Napi::Array inputs = Napi::Array::New(env);
    for (uint32_t i = 0; i < sizeof input_texts / sizeof *input_texts; ++i)
        inputs.Set(i, input_texts[i]);
    exports.Set("inputTexts", inputs);
    return exports;
}

}  // namespace

NODE_API_MODULE(audioextract, init)
