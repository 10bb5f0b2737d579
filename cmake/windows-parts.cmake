# The Windows parts that need no Qt: the file layer under the shared root, the wire's error
# numbers, the drive letters of mounts, and the FUSE interface over Dokan (with our stand-in for Dokan where it is not
# installed). The Windows program links them; the cross build here builds and tests them alone.
add_library(kf_winshare STATIC
    ${PROJECT_SOURCE_DIR}/core/share/posixfs_win.cpp
    ${PROJECT_SOURCE_DIR}/core/share/sharepath.cpp)
target_include_directories(kf_winshare PUBLIC ${PROJECT_SOURCE_DIR})

add_library(kf_wireerrno STATIC ${PROJECT_SOURCE_DIR}/core/wire/wireerrno.cpp)
target_include_directories(kf_wireerrno PUBLIC ${PROJECT_SOURCE_DIR})

add_library(kf_driveletters STATIC ${PROJECT_SOURCE_DIR}/core/mount/driveletters_win.cpp)
target_include_directories(kf_driveletters PUBLIC ${PROJECT_SOURCE_DIR})

add_subdirectory(${PROJECT_SOURCE_DIR}/fuse-dokan ${CMAKE_BINARY_DIR}/fuse-dokan)
