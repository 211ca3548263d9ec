// The installation and data paths every unit of the service asks for. The daemon installs the platform's answers
// once, before any other thread starts; until then every answer is empty.
#pragma once

#include <memory>
#include <string>

class Paths {
public:
    class Impl {
    public:
        virtual ~Impl() = default;
        virtual std::string getDataDir() const = 0;
        virtual std::string getInstallDir() const = 0;
        virtual std::string getTempDir() const = 0;
        virtual std::string getDedupDir() const = 0;
        virtual std::string getCertsFile() const = 0;
        virtual std::string getRunningFile() const = 0;
    };

    static Paths& instance();

    // Takes ownership; releases the implementation installed before. Not locked: call before other threads start.
    void setImpl(Impl* impl);

    std::string getDataDir() const;
    std::string getInstallDir() const;
    std::string getTempDir() const;
    std::string getDedupDir() const;
    std::string getCertsFile() const;
    std::string getRunningFile() const;

    Paths(const Paths&) = delete;
    Paths& operator=(const Paths&) = delete;

private:
    Paths() = default;

    std::shared_ptr<Impl> _impl;
};
