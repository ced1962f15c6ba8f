// Our Linux stand-in for the Mach port, message and bootstrap calls that macos/ uses. Ports
// and rights are Unix sequenced-packet sockets: a receive right owns the receiving ends, a
// send right is a connected end, rights travel as SCM_RIGHTS, the sender's process id comes
// from SCM_CREDENTIALS, and a peer that hangs up yields a dead-name notification. Bootstrap
// names live in the user's abstract socket namespace. Only what our code uses is offered.
#pragma once

#include <sys/types.h>

#include <cstdint>

using kern_return_t = int;
using mach_msg_return_t = kern_return_t;
using mach_port_t = uint32_t;
using mach_port_name_t = uint32_t;
using mach_port_right_t = uint32_t;
using mach_port_delta_t = int32_t;
using mach_msg_type_name_t = uint32_t;
using mach_msg_bits_t = uint32_t;
using mach_msg_size_t = uint32_t;
using mach_msg_id_t = int32_t;
using mach_msg_option_t = int32_t;
using mach_msg_timeout_t = uint32_t;
using mach_port_mscount_t = uint32_t;

inline constexpr kern_return_t KERN_SUCCESS = 0;
inline constexpr kern_return_t KERN_INVALID_ARGUMENT = 4;
inline constexpr kern_return_t KERN_FAILURE = 5;
inline constexpr kern_return_t KERN_RESOURCE_SHORTAGE = 6;
inline constexpr kern_return_t KERN_INVALID_NAME = 15;
inline constexpr kern_return_t KERN_INVALID_RIGHT = 17;
inline constexpr kern_return_t KERN_INVALID_VALUE = 18;
inline constexpr kern_return_t KERN_OPERATION_TIMED_OUT = 49;

inline constexpr mach_msg_return_t MACH_MSG_SUCCESS = 0;
inline constexpr mach_msg_return_t MACH_SEND_INVALID_DEST = 0x10000003;
inline constexpr mach_msg_return_t MACH_SEND_TIMED_OUT = 0x10000004;
inline constexpr mach_msg_return_t MACH_SEND_INVALID_DATA = 0x10000002;
inline constexpr mach_msg_return_t MACH_SEND_NO_BUFFER = 0x1000000d;
inline constexpr mach_msg_return_t MACH_SEND_INVALID_RIGHT = 0x10000007;
inline constexpr mach_msg_return_t MACH_SEND_MSG_TOO_SMALL = 0x10000008;
inline constexpr mach_msg_return_t MACH_RCV_INVALID_NAME = 0x10004002;
inline constexpr mach_msg_return_t MACH_RCV_TIMED_OUT = 0x10004003;
inline constexpr mach_msg_return_t MACH_RCV_TOO_LARGE = 0x10004004;

inline constexpr mach_port_t MACH_PORT_NULL = 0;
inline constexpr mach_port_right_t MACH_PORT_RIGHT_SEND = 0;
inline constexpr mach_port_right_t MACH_PORT_RIGHT_RECEIVE = 1;

inline constexpr mach_msg_type_name_t MACH_MSG_TYPE_MOVE_SEND = 17;
inline constexpr mach_msg_type_name_t MACH_MSG_TYPE_PORT_SEND = MACH_MSG_TYPE_MOVE_SEND;
inline constexpr mach_msg_type_name_t MACH_MSG_TYPE_MOVE_SEND_ONCE = 18;
inline constexpr mach_msg_type_name_t MACH_MSG_TYPE_COPY_SEND = 19;
inline constexpr mach_msg_type_name_t MACH_MSG_TYPE_MAKE_SEND = 20;
inline constexpr mach_msg_type_name_t MACH_MSG_TYPE_MAKE_SEND_ONCE = 21;

inline constexpr mach_msg_bits_t MACH_MSGH_BITS_COMPLEX = 0x80000000u;
constexpr mach_msg_bits_t MACH_MSGH_BITS(mach_msg_bits_t remote, mach_msg_bits_t local) { return remote | (local << 8); }

inline constexpr uint8_t MACH_MSG_PORT_DESCRIPTOR = 0;
inline constexpr mach_msg_id_t MACH_NOTIFY_DEAD_NAME = 72;

inline constexpr mach_msg_option_t MACH_SEND_MSG = 0x1;
inline constexpr mach_msg_option_t MACH_RCV_MSG = 0x2;
inline constexpr mach_msg_option_t MACH_SEND_TIMEOUT = 0x10;
inline constexpr mach_msg_option_t MACH_RCV_TIMEOUT = 0x100;
inline constexpr uint32_t MACH_MSG_TRAILER_FORMAT_0 = 0;
inline constexpr uint32_t MACH_RCV_TRAILER_AUDIT = 3;
constexpr mach_msg_option_t MACH_RCV_TRAILER_TYPE(uint32_t type) { return static_cast<mach_msg_option_t>((type & 0xf) << 28); }
constexpr mach_msg_option_t MACH_RCV_TRAILER_ELEMENTS(uint32_t elements) {
  return static_cast<mach_msg_option_t>((elements & 0xf) << 24);
}

struct mach_msg_header_t {
  mach_msg_bits_t msgh_bits;
  mach_msg_size_t msgh_size;
  mach_port_t msgh_remote_port;
  mach_port_t msgh_local_port;
  mach_port_name_t msgh_voucher_port;
  mach_msg_id_t msgh_id;
};

struct mach_msg_body_t {
  uint32_t msgh_descriptor_count;
};

struct mach_msg_port_descriptor_t {
  mach_port_t name;
  uint32_t pad1;
  uint16_t pad2;
  uint8_t disposition;
  uint8_t type;
};

struct security_token_t {
  uint32_t val[2];
};

struct audit_token_t {
  uint32_t val[8];
};

struct mach_msg_audit_trailer_t {
  uint32_t msgh_trailer_type;
  uint32_t msgh_trailer_size;
  uint32_t msgh_seqno;
  security_token_t msgh_sender;
  audit_token_t msgh_audit;
};

static_assert(sizeof(mach_msg_header_t) == 24 && sizeof(mach_msg_port_descriptor_t) == 12);
static_assert(sizeof(mach_msg_audit_trailer_t) == 52);

mach_port_t mach_task_self();
extern mach_port_t bootstrap_port;

kern_return_t mach_port_allocate(mach_port_t task, mach_port_right_t right, mach_port_name_t* name);
kern_return_t mach_port_insert_right(mach_port_t task, mach_port_name_t name, mach_port_t poly,
                                     mach_msg_type_name_t poly_poly);
kern_return_t mach_port_deallocate(mach_port_t task, mach_port_name_t name);
kern_return_t mach_port_mod_refs(mach_port_t task, mach_port_name_t name, mach_port_right_t right,
                                 mach_port_delta_t delta);
kern_return_t mach_port_request_notification(mach_port_t task, mach_port_name_t name, mach_msg_id_t msgid,
                                             mach_port_mscount_t sync, mach_port_t notify,
                                             mach_msg_type_name_t notify_poly, mach_port_t* previous);
mach_msg_return_t mach_msg(mach_msg_header_t* msg, mach_msg_option_t option, mach_msg_size_t send_size,
                           mach_msg_size_t rcv_size, mach_port_name_t rcv_name, mach_msg_timeout_t timeout,
                           mach_port_name_t notify);
// Releases the rights a received message carries.
void mach_msg_destroy(mach_msg_header_t* msg);

pid_t audit_token_to_pid(audit_token_t token);

inline constexpr kern_return_t BOOTSTRAP_SUCCESS = 0;
inline constexpr kern_return_t BOOTSTRAP_NAME_IN_USE = 1101;
inline constexpr kern_return_t BOOTSTRAP_UNKNOWN_SERVICE = 1102;

// A null port removes the registration of `name`. The name is the system's writable name_t.
kern_return_t bootstrap_register(mach_port_t bp, char* name, mach_port_t service_port);
// KERN_OPERATION_TIMED_OUT: the service exists but had no room for another connection for a
// few milliseconds (a flood of connections); trying again may succeed.
kern_return_t bootstrap_look_up(mach_port_t bp, const char* name, mach_port_t* service_port);
