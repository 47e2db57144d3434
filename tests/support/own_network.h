// A network of a test's own: a user namespace in which the test's child is
// root, with a network namespace that comes with it, and ip(8) to shape it.
#pragma once

#include <functional>
#include <string>

// Writes text to a file that exists (a /proc or /sys setting); false on failure.
bool write_text(const char* path, const std::string& text);
// A user namespace (root inside it) with a network namespace of its own;
// real root without user namespaces takes the network namespace alone.
// For a child process: the namespaces stay with it.
bool enter_own_network();
// Where ip(8) is, or "".
std::string ip_command();
// Runs ip(8) with args in the calling process's network; its output. A
// failure fails the test unless must_succeed is false.
std::string ip(const std::string& args, bool must_succeed = true);
// Sets /proc/sys/name (dots for slashes) to value; a failure fails the test.
void sysctl(const std::string& name, const std::string& value);
// A veth pair, both ends up: a link whose far end answers nothing, but
// carries the duplicate check of IPv6.
void veth(const std::string& name, const std::string& peer);
// Runs body in a forked child inside a network of its own, its loopback up,
// within seconds: the test fails with the child's failures, or is skipped
// (failed under CI) where ip(8) is missing or the kernel refuses the namespace.
void run_in_own_network(const std::function<void()>& body, int seconds = 60);
