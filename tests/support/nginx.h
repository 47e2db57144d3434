// nginx run by a test: one process in the foreground, with its pid, logs and
// temporary files in a directory of the test's own.
#pragma once

#include <string>
#include <vector>

struct nginx_conf {
    // In a user namespace of the test's own, where no user id maps to
    // "nobody": root there, so that the files stay the test's own.
    bool as_root = false;
    std::string error_level;    // of the error log; "" for nginx's own
    std::string access_format;  // of the access log, one record a request; "" for nginx's own
    std::string server;         // the directives of the one server block
};

// Writes dir/htpasswd for auth_basic: user with the apr1 hash of password,
// which openssl makes; false where it cannot.
bool write_htpasswd(const std::string& dir, const std::string& user, const std::string& password);
// A server block's listen directive for TLS on address:port, with the
// certificate and its key.
std::string nginx_tls_listen(const std::string& address_port, const std::string& cert, const std::string& key);
// The location of path behind auth_basic (its user file dir/htpasswd),
// answered from the file dir/answer: a file, since a `return` would answer
// before the access check. extra: more directives for the location.
std::string nginx_auth_location(const std::string& dir, const std::string& path, const std::string& answer,
                                const std::string& extra = "");
// Writes dir/nginx.conf.
void write_nginx_conf(const std::string& dir, const nginx_conf& conf);
// The command line of nginx with dir's configuration, its error log there
// from its first word.
std::vector<std::string> nginx_command(const std::string& nginx, const std::string& dir);
// What nginx said, for a failure's message: dir/nginx.out (its output, where
// the caller sends it) and its error log.
std::string nginx_said(const std::string& dir);
