/* A PKCS #11 module whose C_Initialize fails: the tests check that it leaves the other providers
 * listed. Only the function list and C_Initialize are there. */
#include <p11-kit/pkcs11.h>
#include <string.h>

static CK_RV FailingInitialize(CK_VOID_PTR args)
{
    (void)args;
    return CKR_GENERAL_ERROR;
}

static CK_FUNCTION_LIST functionList;

CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list)
{
    memset(&functionList, 0, sizeof functionList);
    functionList.version.major = 2;
    functionList.version.minor = 40;
    functionList.C_Initialize = FailingInitialize;
    *list = &functionList;
    return CKR_OK;
}
