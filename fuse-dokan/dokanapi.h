#pragma once

// What this folder relies on of the Dokan 2 user-mode library: its records, callbacks, calls
// and status values, declared from what the adapter needs of them. Here they are served by
// the stand-in (dokanstandin.cpp), which drives the callbacks the way the driver does; a
// machine with Dokan installed builds against its own header and library instead.

#define WIN32_NO_STATUS
#include <windows.h>
#undef WIN32_NO_STATUS
#include <ntstatus.h>

#include <cstdint>

#ifndef STATUS_DEVICE_BUSY
#define STATUS_DEVICE_BUSY ((NTSTATUS)0x80000011L)
#endif

#ifdef KESTRELFEN_DOKAN
#include <dokan/dokan.h>
#else

using DOKAN_HANDLE = struct DokanVolume *;

// DokanCreateFileSystem's statuses.
constexpr int DOKAN_SUCCESS = 0;
constexpr int DOKAN_ERROR = -1;
constexpr int DOKAN_DRIVE_LETTER_ERROR = -2;
constexpr int DOKAN_DRIVER_INSTALL_ERROR = -3;
constexpr int DOKAN_START_ERROR = -4;
constexpr int DOKAN_MOUNT_ERROR = -5;
constexpr int DOKAN_MOUNT_POINT_ERROR = -6;
constexpr int DOKAN_VERSION_ERROR = -7;

constexpr ULONG DOKAN_OPTION_WRITE_PROTECT = 8;
constexpr USHORT DOKAN_VERSION = 231;

struct DOKAN_OPTIONS
{
    USHORT Version;
    BOOLEAN SingleThread;
    ULONG Options;
    ULONG64 GlobalContext;
    LPCWSTR MountPoint;
    LPCWSTR UNCName;
    ULONG Timeout;
    ULONG AllocationUnitSize;
    ULONG SectorSize;
    ULONG VolumeSecurityDescriptorLength;
    const void *VolumeSecurityDescriptor;
};
using PDOKAN_OPTIONS = DOKAN_OPTIONS *;

// One open of a file, as the driver keeps it from create to close.
struct DOKAN_FILE_INFO
{
    ULONG64 Context;
    ULONG64 DokanContext;
    PDOKAN_OPTIONS DokanOptions;
    void *ProcessingContext;
    ULONG ProcessId;
    UCHAR IsDirectory;
    UCHAR DeleteOnClose;
    UCHAR PagingIo;
    UCHAR SynchronousIo;
    UCHAR Nocache;
    UCHAR WriteToEndOfFile;
};
using PDOKAN_FILE_INFO = DOKAN_FILE_INFO *;

struct DOKAN_IO_SECURITY_CONTEXT;
using PDOKAN_IO_SECURITY_CONTEXT = DOKAN_IO_SECURITY_CONTEXT *;

// Hands one member of a listing to the driver; 1 when its buffer is full.
using PFillFindData = int(WINAPI *)(PWIN32_FIND_DATAW, PDOKAN_FILE_INFO);

struct DOKAN_OPERATIONS
{
    NTSTATUS(WINAPI *ZwCreateFile)
    (LPCWSTR FileName, PDOKAN_IO_SECURITY_CONTEXT SecurityContext, ACCESS_MASK DesiredAccess, ULONG FileAttributes,
     ULONG ShareAccess, ULONG CreateDisposition, ULONG CreateOptions, PDOKAN_FILE_INFO);
    void(WINAPI *Cleanup)(LPCWSTR FileName, PDOKAN_FILE_INFO);
    void(WINAPI *CloseFile)(LPCWSTR FileName, PDOKAN_FILE_INFO);
    NTSTATUS(WINAPI *ReadFile)
    (LPCWSTR FileName, LPVOID Buffer, DWORD BufferLength, LPDWORD ReadLength, LONGLONG Offset, PDOKAN_FILE_INFO);
    NTSTATUS(WINAPI *WriteFile)
    (LPCWSTR FileName, LPCVOID Buffer, DWORD NumberOfBytesToWrite, LPDWORD NumberOfBytesWritten, LONGLONG Offset,
     PDOKAN_FILE_INFO);
    NTSTATUS(WINAPI *FlushFileBuffers)(LPCWSTR FileName, PDOKAN_FILE_INFO);
    NTSTATUS(WINAPI *GetFileInformation)(LPCWSTR FileName, LPBY_HANDLE_FILE_INFORMATION Buffer, PDOKAN_FILE_INFO);
    NTSTATUS(WINAPI *FindFiles)(LPCWSTR PathName, PFillFindData FillFindData, PDOKAN_FILE_INFO);
    NTSTATUS(WINAPI *FindFilesWithPattern)
    (LPCWSTR PathName, LPCWSTR SearchPattern, PFillFindData FillFindData, PDOKAN_FILE_INFO);
    NTSTATUS(WINAPI *SetFileAttributes)(LPCWSTR FileName, DWORD FileAttributes, PDOKAN_FILE_INFO);
    NTSTATUS(WINAPI *SetFileTime)
    (LPCWSTR FileName, const FILETIME *CreationTime, const FILETIME *LastAccessTime, const FILETIME *LastWriteTime,
     PDOKAN_FILE_INFO);
    NTSTATUS(WINAPI *DeleteFile)(LPCWSTR FileName, PDOKAN_FILE_INFO);
    NTSTATUS(WINAPI *DeleteDirectory)(LPCWSTR FileName, PDOKAN_FILE_INFO);
    NTSTATUS(WINAPI *MoveFile)(LPCWSTR FileName, LPCWSTR NewFileName, BOOL ReplaceIfExisting, PDOKAN_FILE_INFO);
    NTSTATUS(WINAPI *SetEndOfFile)(LPCWSTR FileName, LONGLONG ByteOffset, PDOKAN_FILE_INFO);
    NTSTATUS(WINAPI *SetAllocationSize)(LPCWSTR FileName, LONGLONG AllocSize, PDOKAN_FILE_INFO);
    NTSTATUS(WINAPI *LockFile)(LPCWSTR FileName, LONGLONG ByteOffset, LONGLONG Length, PDOKAN_FILE_INFO);
    NTSTATUS(WINAPI *UnlockFile)(LPCWSTR FileName, LONGLONG ByteOffset, LONGLONG Length, PDOKAN_FILE_INFO);
    NTSTATUS(WINAPI *GetDiskFreeSpace)
    (PULONGLONG FreeBytesAvailable, PULONGLONG TotalNumberOfBytes, PULONGLONG TotalNumberOfFreeBytes, PDOKAN_FILE_INFO);
    NTSTATUS(WINAPI *GetVolumeInformation)
    (LPWSTR VolumeNameBuffer, DWORD VolumeNameSize, LPDWORD VolumeSerialNumber, LPDWORD MaximumComponentLength,
     LPDWORD FileSystemFlags, LPWSTR FileSystemNameBuffer, DWORD FileSystemNameSize, PDOKAN_FILE_INFO);
    NTSTATUS(WINAPI *Mounted)(LPCWSTR MountPoint, PDOKAN_FILE_INFO);
    NTSTATUS(WINAPI *Unmounted)(PDOKAN_FILE_INFO);
    void *GetFileSecurity;
    void *SetFileSecurity;
    void *FindStreams;
};
using PDOKAN_OPERATIONS = DOKAN_OPERATIONS *;

void WINAPI DokanInit();
void WINAPI DokanShutdown();
int WINAPI DokanCreateFileSystem(PDOKAN_OPTIONS options, PDOKAN_OPERATIONS operations, DOKAN_HANDLE *handle);
// WAIT_OBJECT_0 once the file system is gone, WAIT_TIMEOUT when the time ran out.
DWORD WINAPI DokanWaitForFileSystemClosed(DOKAN_HANDLE handle, DWORD milliseconds);
void WINAPI DokanCloseHandle(DOKAN_HANDLE handle);
BOOL WINAPI DokanRemoveMountPoint(LPCWSTR mountPoint);
// The kernel's create request in user-mode terms: generic access rights, CREATE_NEW ...
// TRUNCATE_EXISTING, and attributes with FILE_FLAG_* added.
void WINAPI DokanMapKernelToUserCreateFileFlags(ACCESS_MASK desiredAccess, ULONG fileAttributes, ULONG createOptions,
                                                ULONG createDisposition, ACCESS_MASK *outDesiredAccess,
                                                DWORD *outFileAttributesAndFlags, DWORD *outCreationDisposition);
// Whether `name` matches the expression (* and ?, and the DOS forms < > ").
BOOL WINAPI DokanIsNameInExpression(LPCWSTR expression, LPCWSTR name, BOOL ignoreCase);

#endif
