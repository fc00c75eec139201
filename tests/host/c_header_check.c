/* The public header compiles as C, and its functions have the types a C host expects. */
#include <quilm_core.h>

int32_t (*const check_start)(const char*, uint8_t) = quilmc_start;
int32_t (*const check_send)(const uint8_t*, size_t) = quilmc_send;
const uint8_t* (*const check_recv)(uint8_t, const char*, size_t*) = quilmc_recv;
const uint8_t* (*const check_recv_event)(uint8_t, size_t*) = quilmc_recv_event;
int32_t (*const check_free)(const uint8_t*, size_t) = quilmc_free;
char* (*const check_lasterr)(void) = quilmc_lasterr;
int32_t (*const check_free_err)(char*) = quilmc_free_err;
int32_t (*const check_drovane_send)(const char*, const uint8_t*, size_t) = drovane_send;

/* The return codes are plain C constants with the values hosts already rely on. */
_Static_assert(QUILMC_OK == 0, "QUILMC_OK");
_Static_assert(QUILMC_ERR_NULL == -1, "QUILMC_ERR_NULL");
_Static_assert(QUILMC_ERR_REFUSED == -3, "QUILMC_ERR_REFUSED");
_Static_assert(QUILMC_ERR_FAILED == -4, "QUILMC_ERR_FAILED");
_Static_assert(QUILMC_ERR_INTERNAL == -5, "QUILMC_ERR_INTERNAL");
_Static_assert(QUILMC_ERR_ZERO_BYTE == -6, "QUILMC_ERR_ZERO_BYTE");

int check_is_failure(int32_t code);

int check_is_failure(int32_t code) {
    enum quilmc_result as_enum = (enum quilmc_result)code;
    return as_enum != QUILMC_OK;
}
