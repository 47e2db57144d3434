/*
 * Prepares everything nginx needs to run out of one existing directory, but leaves starting it to
 * the caller. The listen and location helpers return text meant for the server field of
 * nginx_conf; write_nginx_conf wraps that text in a full configuration, and nginx_command names
 * the resulting file.
 */
#include "support/nginx.h"

#include "support/agent_fixture.h"

#include <cstdlib>

bool write_htpasswd(const std::string& dir, const std::string& user, const std::string& password)
{
    // The shell sees password and dir inside single quotes, so neither may contain one. The
    // newline that openssl prints after the hash also ends the htpasswd line.
    std::string cmd = "openssl passwd -apr1 '" + password + "' > '" + dir + "/hash'";
    if (std::system(cmd.c_str()) != 0)
        return false;
    write_file(dir + "/htpasswd", user + ":" + read_file(dir + "/hash"));
    return true;
}

std::string nginx_tls_listen(const std::string& address_port, const std::string& cert, const std::string& key)
{
    return "    listen " + address_port + " ssl;\n    ssl_certificate " + cert + ";\n    ssl_certificate_key " + key +
           ";\n";
}

std::string nginx_auth_location(const std::string& dir, const std::string& path, const std::string& answer,
                                const std::string& extra)
{
    return "    location = " + path + " {\n      auth_basic \"zemoral\";\n      auth_basic_user_file " + dir +
           "/htpasswd;\n      default_type text/plain;\n      alias " + dir + "/" + answer + ";\n" + extra +
           "    }\n";
}

void write_nginx_conf(const std::string& dir, const nginx_conf& conf)
{
    std::string text = conf.as_root ? "user root root;\n" : "";
    text += "daemon off;\nmaster_process off;\npid " + dir + "/nginx.pid;\nerror_log " + dir + "/error.log" +
            (conf.error_level.empty() ? "" : " " + conf.error_level) + ";\nevents { worker_connections 16; }\nhttp {\n";
    // The format must be defined before the access_log line that refers to it as "seen".
    if (!conf.access_format.empty())
        text += "  log_format seen '" + conf.access_format + "';\n";
    text += "  access_log " + dir + "/access.log" + (conf.access_format.empty() ? "" : " seen") + ";\n";
    // nginx creates these directories at startup even if unused, and its built-in locations may
    // not be writable for the test's user.
    text += "  client_body_temp_path " + dir + "/body;\n  proxy_temp_path " + dir + "/proxy;\n";
    text += "  fastcgi_temp_path " + dir + "/fastcgi;\n  uwsgi_temp_path " + dir + "/uwsgi;\n";
    text += "  scgi_temp_path " + dir + "/scgi;\n";
    text += "  server {\n" + conf.server + "  }\n}\n";
    write_file(dir + "/nginx.conf", text);
}

std::vector<std::string> nginx_command(const std::string& nginx, const std::string& dir)
{
    return {nginx, "-e", dir + "/error.log", "-p", dir + "/", "-c", dir + "/nginx.conf"};
}

std::string nginx_said(const std::string& dir)
{
    return read_file(dir + "/nginx.out") + read_file(dir + "/error.log");
}
