#pragma once

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <signal.h>
#include <stdexcept>
#include <string>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

namespace desk::plugins::testing {

// A process of its own that holds a writer's lock (flock) on a file, creating the file when it is
// missing, as another copy of the program would while it writes that file. The lock goes when the
// holder is destroyed, or when the process is killed, as a killed writer's does.
class lock_holder {
public:
    explicit lock_holder(const std::filesystem::path& file) {
        const std::string name = file.string();
        int ready[2];
        int hold[2];
        if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(hold, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe2 failed");
        m_pid = ::fork();
        if (m_pid == 0) {
            // Only async-signal-safe calls from here on: the test process has other threads.
            // Nothing else of the test's stays open here, the write ends of other holders' pipes
            // included, so that each holder's end is seen.
            ::dup2(hold[0], STDIN_FILENO);
            ::dup2(ready[1], STDOUT_FILENO);
            ::close_range(3, ~0U, 0);
            const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
            const char locked = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? '1' : '0';
            (void)!::write(STDOUT_FILENO, &locked, 1);
            char ignored;
            for (;;) {
                const ssize_t n = ::read(STDIN_FILENO, &ignored, 1);
                if (n == 0 || (n < 0 && errno != EINTR))
                    break;
            }
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(hold[0]);
        m_release = hold[1];
        char locked = '0';
        const bool told = m_pid > 0 && ::read(ready[0], &locked, 1) == 1;
        ::close(ready[0]);
        if (!told || locked != '1') {
            end();
            throw std::runtime_error("cannot hold a lock on " + name);
        }
    }
    lock_holder(const lock_holder&) = delete;
    lock_holder& operator=(const lock_holder&) = delete;
    ~lock_holder() { end(); }

    // Ends the holder as a kill from outside would: the kernel drops its lock.
    void kill() {
        if (m_pid > 0)
            ::kill(m_pid, SIGKILL);
        end();
    }

private:
    void end() {
        if (m_release >= 0)
            ::close(m_release);
        m_release = -1;
        if (m_pid > 0)
            ::waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }

    pid_t m_pid = -1;
    int m_release = -1;
};

} // namespace desk::plugins::testing
