// Runs a test program with a network, /run and /dev of its own, so that tests
// which start the service run side by side: each has its own loopback ports,
// lock file, control socket and device links. Needs root, as those tests do.
// A program rather than a script: it runs once per test case, and the
// processes a script would start for it cost more than the test's own start.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The status a test runner reads as "could not run the test".
constexpr int kCannotRun = 125;

[[noreturn]] void fail(const std::string& what)
{
    std::fprintf(stderr, "own-namespaces: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(kCannotRun);
}

void require(bool done, const std::string& what)
{
    if (!done)
        fail(what);
}

void mountOrFail(const char* source, const std::string& target, const char* type, unsigned long flags,
                 const char* options)
{
    require(mount(source, target.c_str(), type, flags, options) == 0, "mount " + target);
}

// A fresh /dev with only what tests use, so that their device links are theirs.
void ownDev()
{
    char hostDev[] = "/tmp/own-namespaces.XXXXXX";
    require(mkdtemp(hostDev) != nullptr, "mkdtemp");
    mountOrFail("/dev", hostDev, nullptr, MS_BIND | MS_REC, nullptr);
    mountOrFail("tmpfs", "/dev", "tmpfs", 0, "mode=755");
    for (const char* node : {"null", "zero", "full", "random", "urandom", "tty"}) {
        const std::string path = std::string("/dev/") + node;
        const int created = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        require(created >= 0, "create " + path);
        close(created);
        mountOrFail((std::string(hostDev) + "/" + node).c_str(), path, nullptr, MS_BIND, nullptr);
    }
    require(mkdir("/dev/pts", 0755) == 0 && mkdir("/dev/shm", 01777) == 0, "mkdir in /dev");
    mountOrFail("devpts", "/dev/pts", "devpts", 0, "newinstance,ptmxmode=0666");
    require(symlink("pts/ptmx", "/dev/ptmx") == 0, "symlink /dev/ptmx");
    mountOrFail("tmpfs", "/dev/shm", "tmpfs", 0, nullptr);
    require(umount2(hostDev, MNT_DETACH) == 0 && rmdir(hostDev) == 0, "remove " + std::string(hostDev));
}

void loopbackUp()
{
    const int control = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    require(control >= 0, "socket");
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    require(ioctl(control, SIOCGIFFLAGS, &request) == 0, "read the flags of lo");
    request.ifr_flags |= IFF_UP;
    require(ioctl(control, SIOCSIFFLAGS, &request) == 0, "bring lo up");
    close(control);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s PROGRAM [ARGUMENT...]\n", argv[0]);
        return kCannotRun;
    }
    require(unshare(CLONE_NEWNS | CLONE_NEWNET) == 0, "unshare");
    mountOrFail(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
    mountOrFail("tmpfs", "/run", "tmpfs", 0, "mode=755");
    ownDev();
    loopbackUp();
    execvp(argv[1], argv + 1);
    fail(std::string("run ") + argv[1]);
}
