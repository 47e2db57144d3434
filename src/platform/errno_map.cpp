// Linux errno values to the stack's codes: 10000 plus the BSD errno number.
#include "platform.h"

#include <cerrno>

namespace {

struct errno_code {
    int linux_errno;
    int code;
};

// Numbers 1 to 34 name the same conditions on Linux and BSD, except 11
// (Linux's EAGAIN, which is BSD's 35); from 35 on they differ, so each
// condition that BSD has too is mapped to BSD's number.
const errno_code errno_codes[] = {
    {EAGAIN, 10035},          {EINPROGRESS, 10036},   {EALREADY, 10037},
    {ENOTSOCK, 10038},        {EDESTADDRREQ, 10039},  {EMSGSIZE, 10040},
    {EPROTOTYPE, 10041},      {ENOPROTOOPT, 10042},   {EPROTONOSUPPORT, 10043},
    {ESOCKTNOSUPPORT, 10044}, {EOPNOTSUPP, 10045},    {EPFNOSUPPORT, 10046},
    {EAFNOSUPPORT, 10047},    {EADDRINUSE, 10048},    {EADDRNOTAVAIL, 10049},
    {ENETDOWN, 10050},        {ENETUNREACH, 10051},   {ENETRESET, 10052},
    {ECONNABORTED, 10053},    {ECONNRESET, 10054},    {ENOBUFS, 10055},
    {EISCONN, 10056},         {ENOTCONN, 10057},      {ESHUTDOWN, 10058},
    {ETOOMANYREFS, 10059},    {ETIMEDOUT, 10060},     {ECONNREFUSED, 10061},
    {ELOOP, 10062},           {ENAMETOOLONG, 10063},  {EHOSTDOWN, 10064},
    {EHOSTUNREACH, 10065},    {ENOTEMPTY, 10066},     {EUSERS, 10068},
    {EDQUOT, 10069},          {ESTALE, 10070},        {EREMOTE, 10071},
    {EDEADLK, 10011},         {ENOLCK, 10077},        {ENOSYS, 10078},
};

}  // namespace

int sock_code_from_errno(int err)
{
    if (err >= 1 && err <= 34 && err != EAGAIN)
        return 10000 + err;
    for (const errno_code& e : errno_codes)
        if (e.linux_errno == err)
            return e.code;
    // Any other condition keeps its Linux number, moved past the BSD range so
    // that it never poses as one of the codes the agent singles out.
    return 11000 + err;
}
