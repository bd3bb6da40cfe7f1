# Sources of the POSIX platform layer, relative to platform/.
set(TARNPLAT_SOURCES
  posix/Errors.cpp
  posix/Sockets.cpp
  posix/Detach.cpp
  posix/Process.cpp
  posix/Thread.cpp
  posix/PeerOwner.cpp)
