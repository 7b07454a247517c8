# CMake configures the project here as it does on macOS: the system is Darwin,
# so APPLE holds and $<PLATFORM_ID:Darwin> chooses the macOS files. Every
# compile goes through compile.sh, which compiles the file as for macOS against
# our own declarations of Apple's interfaces; nothing is linked.
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_CXX_COMPILER_LAUNCHER ${CMAKE_CURRENT_LIST_DIR}/compile.sh)
set(CMAKE_CXX_LINKER_LAUNCHER ${CMAKE_CURRENT_LIST_DIR}/link.sh)
