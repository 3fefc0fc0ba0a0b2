#pragma once

// A command under test, run as its own process.

#include <juce_core/juce_core.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace testing_support
{

/** A command run as a child process; what it prints goes to files. */
class ChildProcess
{
public:
    ChildProcess (const char* program, const juce::StringArray& args)
    {
        std::vector<std::string> words { program };
        for (const auto& arg : args)
            words.push_back (arg.toStdString());
        std::vector<char*> argv;
        for (auto& word : words)
            argv.push_back (word.data());
        argv.push_back (nullptr);

        const auto out = stdoutFile.getFile().getFullPathName().toStdString();
        const auto err = stderrFile.getFile().getFullPathName().toStdString();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init (&actions);
        posix_spawn_file_actions_addopen (&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen (&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // Nothing else: an inherited copy of the plug-in's socket would keep
        // its port bound after the plug-in closed it.
        posix_spawn_file_actions_addclosefrom_np (&actions, 3);
        started = posix_spawn (&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0;
        posix_spawn_file_actions_destroy (&actions);
    }

    ~ChildProcess()
    {
        if (started && exitCode < 0)
        {
            ::kill (pid, SIGKILL);
            ::waitpid (pid, nullptr, 0);
        }
    }

    bool isRunning() const { return started && exitCode < 0; }

    /** As Ctrl-C. */
    void interrupt() const
    {
        if (isRunning())
            ::kill (pid, SIGINT);
    }

    /** The exit code, or -1 when it did not end within timeoutMs (it is killed then). */
    int wait (int timeoutMs = 30000)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeoutMs);
        while (isRunning())
        {
            int status = 0;
            if (::waitpid (pid, &status, WNOHANG) == pid)
                exitCode = WIFEXITED (status) ? WEXITSTATUS (status) : 128 + WTERMSIG (status);
            else if (std::chrono::steady_clock::now() > deadline)
                return -1;
            else
                std::this_thread::sleep_for (std::chrono::milliseconds (10));
        }
        return exitCode;
    }

    juce::String standardOutput() const { return stdoutFile.getFile().loadFileAsString(); }
    juce::String standardError() const { return stderrFile.getFile().loadFileAsString(); }

private:
    juce::TemporaryFile stdoutFile, stderrFile;
    pid_t pid = 0;
    bool started = false;
    int exitCode = -1;
};

} // namespace testing_support
