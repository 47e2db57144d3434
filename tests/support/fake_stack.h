// A scripted stand-in for the TCP/IP stack (to be written).
#pragma once
