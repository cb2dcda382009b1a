/* Preloaded into the test beds' servers, which run as the account that
   runs the tests (nobody when that is root), and never as a system user of
   their own:
   - Debian's exim4 looks its user and group up by name ("Debian-exim"),
     which only exists where the package is installed: the shim answers
     with the running account, so no account is added;
   - sshd refuses a login whose shadow entry is locked, as nobody's is: the
     shim hides the shadow entries, so the key alone decides. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <grp.h>
#include <pwd.h>
#include <shadow.h>
#include <string.h>
#include <unistd.h>

static const char exim_name[] = "Debian-exim";

struct passwd* getpwnam(const char* name) {
    static struct passwd* (*real)(const char*);
    if (!real)
        real = (struct passwd * (*)(const char*)) dlsym(RTLD_NEXT, "getpwnam");
    if (strcmp(name, exim_name) == 0)
        return getpwuid(getuid());
    return real(name);
}

struct group* getgrnam(const char* name) {
    static struct group* (*real)(const char*);
    if (!real)
        real = (struct group * (*)(const char*)) dlsym(RTLD_NEXT, "getgrnam");
    if (strcmp(name, exim_name) == 0)
        return getgrgid(getgid());
    return real(name);
}

struct spwd* getspnam(const char* name) {
    (void)name;
    return NULL;
}
