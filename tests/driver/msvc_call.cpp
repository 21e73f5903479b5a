#include "msvc_call.h"

// cdecl: iface 8(%ebp), slot 12, argc 16, argv 20, stack_left 24.
asm(R"(
    .text
    .globl _qv_msvc_call
_qv_msvc_call:
    push %ebp
    mov %esp, %ebp
    push %ebx
    push %esi
    push %edi
    mov %esp, %esi
    mov 16(%ebp), %ecx
    mov 20(%ebp), %edi
1:  test %ecx, %ecx
    jz 2f
    dec %ecx
    push (%edi,%ecx,4)
    jmp 1b
2:  mov 8(%ebp), %ecx
    push %ecx
    mov (%ecx), %ebx
    mov 12(%ebp), %edx
    call *(%ebx,%edx,4)
    mov %esi, %ecx
    sub %esp, %ecx
    mov 24(%ebp), %edx
    mov %ecx, (%edx)
    mov %esi, %esp
    pop %edi
    pop %esi
    pop %ebx
    pop %ebp
    ret
)");
