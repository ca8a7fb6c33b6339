// ids_test_support.h - the unprivileged account and a report of the
// process ids, for the unit tests of the privilege modules.
#pragma once

#include <pwd.h>
#include <string>
#include <sys/types.h>
#include <unistd.h>

struct user_ids {
    uid_t uid;
    gid_t gid;
};

// The ids of "nobody", or the customary 65534 when there is no such entry.
inline user_ids nobody_ids() {
    struct passwd *pwd = getpwnam("nobody");
    if (pwd == nullptr)
        return {65534, 65534};
    return {pwd->pw_uid, pwd->pw_gid};
}

// "ruid euid suid / rgid egid sgid / groups..." of the calling process.
inline std::string id_report() {
    uid_t ru, eu, su;
    gid_t rg, eg, sg;
    getresuid(&ru, &eu, &su);
    getresgid(&rg, &eg, &sg);
    std::string text = std::to_string(ru) + " " + std::to_string(eu) + " " + std::to_string(su) +
                       " / " + std::to_string(rg) + " " + std::to_string(eg) + " " +
                       std::to_string(sg) + " /";
    gid_t groups[64];
    int count = getgroups(64, groups);
    for (int i = 0; i < count; i++)
        text += " " + std::to_string(groups[i]);
    return text;
}
