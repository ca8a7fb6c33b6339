// mypwd.cpp - the password-entry cache.
#include "mypwd.h"

#include "binhash.h"
#include "htable.h"
#include "msg.h"
#include "mymalloc.h"

#include <cerrno>
#include <cstring>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace {

HTABLE *mypwcache_name;
BINHASH *mypwcache_uid;
struct mypasswd *last_pwd;

// The system lookups want a buffer for the entry's texts; a long entry
// (a large GECOS field, say) needs more than the first guess, and a fixed
// size would fail with ERANGE forever.
constexpr size_t initial_buffer_size = 1024;
constexpr size_t largest_buffer_size = 1 << 24;

void cache_init(void) {
    if (mypwcache_name == nullptr) {
        mypwcache_name = htable_create(0);
        mypwcache_uid = binhash_create(0);
    }
}

struct mypasswd *mypwenter(const struct passwd *pwd) {
    struct mypasswd *mypwd = static_cast<struct mypasswd *>(mymalloc(sizeof(*mypwd)));

    mypwd->refcount = 0;
    mypwd->pw_name = mystrdup(pwd->pw_name);
    mypwd->pw_passwd = mystrdup(pwd->pw_passwd);
    mypwd->pw_uid = pwd->pw_uid;
    mypwd->pw_gid = pwd->pw_gid;
    mypwd->pw_gecos = mystrdup(pwd->pw_gecos);
    mypwd->pw_dir = mystrdup(pwd->pw_dir);
    mypwd->pw_shell = mystrdup(*pwd->pw_shell ? pwd->pw_shell : "/bin/sh");

    htable_enter(mypwcache_name, mypwd->pw_name, mypwd);
    // When names share a user id, the id keeps finding the one entered
    // first.
    if (binhash_locate(mypwcache_uid, &mypwd->pw_uid, sizeof(mypwd->pw_uid)) == nullptr)
        binhash_enter(mypwcache_uid, &mypwd->pw_uid, sizeof(mypwd->pw_uid), mypwd);
    return mypwd;
}

// Gives back the cache's own reference to the entry returned last.
void forget_last(void) {
    if (last_pwd != nullptr) {
        struct mypasswd *old = last_pwd;
        last_pwd = nullptr;
        mypwfree(old);
    }
}

struct mypasswd *hand_out(struct mypasswd *mypwd) {
    mypwd->refcount += 2; // the caller's and the cache's
    last_pwd = mypwd;
    return mypwd;
}

// Calls lookup(pwd, buf, size, &found) with a buffer that grows while
// the system says it is too small. Returns 0 or an error number.
template <typename Lookup> int grow_lookup(Lookup lookup, struct passwd **found) {
    static std::vector<char> buf(initial_buffer_size);
    static struct passwd pwd;
    int err;

    while ((err = lookup(&pwd, buf.data(), buf.size(), found)) == ERANGE &&
           buf.size() < largest_buffer_size)
        buf.resize(buf.size() * 2);
    return err;
}

} // namespace

int mypwnam_err(const char *name, struct mypasswd **result) {
    if (last_pwd != nullptr && strcmp(last_pwd->pw_name, name) == 0) {
        last_pwd->refcount++;
        *result = last_pwd;
        return 0;
    }
    forget_last();
    cache_init();

    struct mypasswd *mypwd = static_cast<struct mypasswd *>(htable_find(mypwcache_name, name));
    if (mypwd == nullptr) {
        struct passwd *pwd;
        int err = grow_lookup([name](struct passwd *p, char *b, size_t s,
                                     struct passwd **f) { return getpwnam_r(name, p, b, s, f); },
                              &pwd);
        if (err != 0)
            return err;
        if (pwd == nullptr) {
            *result = nullptr;
            return 0;
        }
        mypwd = mypwenter(pwd);
    }
    *result = hand_out(mypwd);
    return 0;
}

int mypwuid_err(uid_t uid, struct mypasswd **result) {
    if (last_pwd != nullptr && last_pwd->pw_uid == uid) {
        last_pwd->refcount++;
        *result = last_pwd;
        return 0;
    }
    forget_last();
    cache_init();

    struct mypasswd *mypwd =
        static_cast<struct mypasswd *>(binhash_find(mypwcache_uid, &uid, sizeof(uid)));
    if (mypwd == nullptr) {
        struct passwd *pwd;
        int err = grow_lookup([uid](struct passwd *p, char *b, size_t s,
                                    struct passwd **f) { return getpwuid_r(uid, p, b, s, f); },
                              &pwd);
        if (err != 0)
            return err;
        if (pwd == nullptr) {
            *result = nullptr;
            return 0;
        }
        // The name may be cached already while its id slot went to a
        // name that was freed since; reuse the entry rather than hide it
        // behind a second one of the same name. A cached entry of that name
        // with another id is out of date (the account was changed): it
        // leaves the name table, so that each name has one entry there,
        // and lives on until its holders free it.
        mypwd = static_cast<struct mypasswd *>(htable_find(mypwcache_name, pwd->pw_name));
        if (mypwd != nullptr && mypwd->pw_uid == uid) {
            binhash_enter(mypwcache_uid, &mypwd->pw_uid, sizeof(mypwd->pw_uid), mypwd);
        } else {
            if (mypwd != nullptr)
                htable_delete(mypwcache_name, pwd->pw_name, nullptr);
            mypwd = mypwenter(pwd);
        }
    }
    *result = hand_out(mypwd);
    return 0;
}

struct mypasswd *mypwnam(const char *name) {
    struct mypasswd *mypwd;

    while ((errno = mypwnam_err(name, &mypwd)) != 0) {
        msg_warn("getpwnam_r: %m");
        sleep(30);
    }
    return mypwd;
}

struct mypasswd *mypwuid(uid_t uid) {
    struct mypasswd *mypwd;

    while ((errno = mypwuid_err(uid, &mypwd)) != 0) {
        msg_warn("getpwuid_r: %m");
        sleep(30);
    }
    return mypwd;
}

void mypwfree(struct mypasswd *mypwd) {
    if (mypwd->refcount < 1)
        msg_panic("mypwfree: refcount %d", mypwd->refcount);
    if (--mypwd->refcount > 0)
        return;

    if (htable_find(mypwcache_name, mypwd->pw_name) == mypwd)
        htable_delete(mypwcache_name, mypwd->pw_name, nullptr);
    if (binhash_find(mypwcache_uid, &mypwd->pw_uid, sizeof(mypwd->pw_uid)) == mypwd)
        binhash_delete(mypwcache_uid, &mypwd->pw_uid, sizeof(mypwd->pw_uid), nullptr);
    myfree(mypwd->pw_name);
    myfree(mypwd->pw_passwd);
    myfree(mypwd->pw_gecos);
    myfree(mypwd->pw_dir);
    myfree(mypwd->pw_shell);
    myfree(mypwd);
}
