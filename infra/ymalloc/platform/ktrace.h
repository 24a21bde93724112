/* Binary trace facility.
 *
 * Receives numbered diagnostic messages: a reference to the sender's message catalogue, the message
 * number, the application id, a flags word and typed arguments. Texts live in the catalogue, which
 * travels with the sender; the facility formats them. Emitters are named by the codes of their
 * arguments in order: 1 a NUL-terminated string, 4 a 32-bit integer (pointers are passed as 32-bit
 * integers). Guarantees: every emitter returns, from any thread, whatever the message; strings
 * passed are only read during the call. The caller may not assume that a record is written anywhere
 * in particular, nor that it is written before the emitter returns unless the facility documents so.
 */
#ifndef YMALLOC_PLATFORM_KTRACE_H
#define YMALLOC_PLATFORM_KTRACE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Flags words. */
#define KT_FLAGS_FATAL 0x00000000u   /* precedes a fatal stop */
#define KT_FLAGS_FAILURE 0x03000000u /* a failure after which the operation returns normally */
#define KT_FLAGS_INFO 0x05000000u    /* informational */

/* One catalogue row: number, per-message identifier, argument signature (the emitter's codes, "" for
 * none) and printf-style text. */
typedef struct kt_message {
    uint32_t number;
    const char *ident;
    const char *signature;
    const char *text;
} kt_message;

/* A sender's catalogue: rows indexed by message number (messages[i].number == i). */
typedef struct kt_catalogue {
    const char *owner;
    uint32_t count;
    const kt_message *messages;
} kt_catalogue;

/* Application id of the process, read at each call. */
extern uint16_t KT_APPID;

void __KTf_0(const kt_catalogue *catalogue, uint32_t number, uint16_t appid, uint32_t flags);
void __KTf_1(const kt_catalogue *catalogue, uint32_t number, uint16_t appid, uint32_t flags,
             const char *s);
void __KTf_4(const kt_catalogue *catalogue, uint32_t number, uint16_t appid, uint32_t flags,
             uint32_t a);
void __KTf_14(const kt_catalogue *catalogue, uint32_t number, uint16_t appid, uint32_t flags,
              const char *s, uint32_t a);
void __KTf_44(const kt_catalogue *catalogue, uint32_t number, uint16_t appid, uint32_t flags,
              uint32_t a, uint32_t b);

#ifdef __cplusplus
}
#endif

#endif
