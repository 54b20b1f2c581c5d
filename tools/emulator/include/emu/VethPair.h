// Test helper: a veth pair for UDP discovery tests, made only inside a
// private network namespace (the tests run in one), never in the machine's
// own. Each end gets an IPv4 address with prefix 24 and accepts packets whose
// source is the other end's address (both are local to the namespace).
#pragma once

#include <memory>
#include <string>

namespace emu {

class VethPair
{
public:
    struct End
    {
        std::string name;     // interface name, at most 15 characters
        std::string address;  // IPv4 address, e.g. 10.213.0.1
    };

    // Null with the reason in `why` when the pair cannot be made: not in a
    // private network namespace, no right to make links, or `ip` missing.
    static std::unique_ptr<VethPair> Create(const End& a, const End& b, std::string* why);
    ~VethPair();  // deletes the pair

    const End& A() const { return m_a; }
    const End& B() const { return m_b; }

    // True when some ancestor process lives in another network namespace.
    static bool InPrivateNetworkNamespace();

private:
    VethPair(End a, End b) : m_a(std::move(a)), m_b(std::move(b)) {}
    End m_a, m_b;
};

}  // namespace emu
