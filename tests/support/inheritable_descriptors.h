#pragma once
// For tests of program starts: descriptors opened without close-on-exec (a listening socket, a
// file, a pipe), as a library or a careless part of the program might leave them, and a small
// program that reports which descriptors it was started with.

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace quillor::test {

// Also blocks the stop signals in the calling thread while it lives, as the agent's threads do.
class TInheritableDescriptors {
public:
    TInheritableDescriptors()
    {
        sigset_t stop;
        sigemptyset(&stop);
        sigaddset(&stop, SIGTERM);
        sigaddset(&stop, SIGINT);
        pthread_sigmask(SIG_BLOCK, &stop, &m_savedMask);
        const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_fds.push_back(listener);
        if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address)
            || ::listen(listener, 1) != 0) {
            CloseAll();
            throw std::runtime_error("cannot open a listening socket");
        }
        m_fds.push_back(::open("/dev/null", O_RDONLY));
        int ends[2] = {-1, -1};
        if (::pipe(ends) != 0 || m_fds.back() < 0) {
            CloseAll();
            throw std::runtime_error("cannot open the descriptors");
        }
        m_fds.push_back(ends[0]);
        m_fds.push_back(ends[1]);
    }
    ~TInheritableDescriptors()
    {
        CloseAll();
        pthread_sigmask(SIG_SETMASK, &m_savedMask, nullptr);
    }
    TInheritableDescriptors(const TInheritableDescriptors&) = delete;
    TInheritableDescriptors& operator=(const TInheritableDescriptors&) = delete;

    const std::vector<int>& Fds() const { return m_fds; }

    // What the started program must report: no descriptor beyond 0 to 2, no signal blocked.
    static const char* CleanReport() { return "start\nblocked 0000000000000000\n"; }

private:
    void CloseAll()
    {
        for (const int fd : m_fds) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }
    std::vector<int> m_fds;
    sigset_t m_savedMask;
};

// The started program: writes "start", then "<descriptor> <what it is>" for every descriptor above
// 2 that it holds (the folder it lists them from excepted), then "blocked <its blocked signals>",
// to the file named by its first argument (written beside it and renamed, so that the file
// appears whole), or to standard output without one.
inline std::vector<std::string> DescriptorReportCommand()
{
    // Debian's interpreter itself: a wrapper script found in PATH may hold descriptors of its own.
    return {"/usr/bin/python3", "-c",
        "import os, sys\n"
        "fds = sorted(int(n) for n in os.listdir('/proc/self/fd'))\n"
        "lines = []\n"
        "for n in fds:\n"
        "    try:\n"
        "        target = os.readlink('/proc/self/fd/%d' % n)\n"
        "    except OSError:\n"
        "        continue\n"
        "    if n > 2 and target != '/proc/%d/fd' % os.getpid():\n"
        "        lines.append('%d %s\\n' % (n, target))\n"
        "blocked = [l.split()[1] for l in open('/proc/self/status') if l.startswith('SigBlk:')]\n"
        "lines.append('blocked %s\\n' % blocked[0])\n"
        "if len(sys.argv) > 1:\n"
        "    with open(sys.argv[1] + '.tmp', 'w') as f:\n"
        "        f.write('start\\n' + ''.join(lines))\n"
        "    os.rename(sys.argv[1] + '.tmp', sys.argv[1])\n"
        "else:\n"
        "    sys.stdout.write('start\\n' + ''.join(lines))\n"};
}

} // namespace quillor::test
