# The game functions whose machine code plug-ins patch, written out so their
# layout is the game's: a quit handler longer than the 41 bytes a plug-in
# replaces, and a shutdown function whose exit call lies 171 bytes past its start.
# Beside them, the same functions as a game update might leave them, for
# --game-layout. Every function has its entry in the function table (.pdata),
# as a compiler gives it, except the one layout that shows a missing entry.
# Windows x64 calling convention: arguments in rcx, rdx; 32 bytes of shadow space.

        .intel_syntax noprefix
        .text

# bool <name>(void* event): the player's quit, 61 bytes. Starts the normal quit
# by setting the exit flag of the main object at once, counts the quit, then
# reports success. Its first call, at +15, lies within the 41 bytes a plug-in
# replaces; its last, at +48, past them. `listed` says whether the function
# table holds it. With `chained_part`, the code from +20 on takes 16 bytes more
# of stack, as the part a chained entry covers (its unwind information says
# so), and lies 4 bytes further in.
        .macro  quit_handler name, listed, chained_part=0
        .globl  \name
        .p2align 4
        .if     \listed
        .seh_proc \name
        .endif
\name:
        push    rbx
        .if     \listed
        .seh_pushreg rbx
        .endif
        sub     rsp, 32
        .if     \listed
        .seh_stackalloc 32
        .seh_endprologue
        .endif
        mov     rbx, rcx
        lea     rcx, [rip + quit_handler_text]
        .globl  \name\()_first_call
\name\()_first_call:
        call    game_timeline_event
        .if     \chained_part
        .globl  \name\()_rest
\name\()_rest:
        sub     rsp, 16
        .endif
        mov     rax, [rip + game_main_object_ptr]
        test    rax, rax
        jz      1f
        mov     byte ptr [rax + 40], 1
1:      lock add qword ptr [rip + game_quit_count], 1
        mov     rcx, rbx
        .globl  \name\()_last_call
\name\()_last_call:
        call    game_note_quit_event
        mov     al, 1
        add     rsp, 32 + 16 * \chained_part
        pop     rbx
        ret
        .if     \listed
        .seh_endproc
        .endif
        .globl  \name\()_end
\name\()_end:
        .endm

# A function-table entry written by hand, where the assembler's own would not
# say what a layout needs: [begin, end) is unwound as `unwind` says.
        .macro  function_table_entry begin, end, unwind
        .pushsection .pdata,"dr"
        .p2align 2
        .rva    \begin, \end, \unwind
        .popsection
        .endm

# void <name>(): the game's own shutdown, which ends in the exit call into the
# long teardown of every subsystem, `exit_call` bytes past its start. With
# `immediate_e8`, +171 holds E8 inside the constant of a `mov rax, imm64` at
# +169: 1 makes its next four bytes lead, read as a call's displacement, outside
# the game's code, 2 into a game function. With `listed_to`, the function
# table's entry (written by hand) ends that many bytes in, before the exit call
# or inside it, as if the rest were another function's. With `chained_at` (100,
# between two subsystems), the code from there on saves rsi in its home slot
# first, as the part a chained entry covers.
        .macro  shutdown name, exit_call, immediate_e8=0, listed_to=0, chained_at=0
        .globl  \name
        .p2align 4
        .if     \listed_to == 0
        .seh_proc \name
        .endif
\name:
        sub     rsp, 40
        .if     \listed_to == 0
        .seh_stackalloc 40
        .seh_endprologue
        .endif
        lea     rcx, [rip + shutdown_text]
        call    game_timeline_event
        lea     rcx, [rip + save_text]
        call    game_timeline_event
        lea     rcx, [rip + audio_text]
        call    game_timeline_event
        .irp    subsystem, 1, 2, 3, 4, 5, 6
        mov     ecx, \subsystem
        call    game_release_subsystem
        .endr
        .if     \chained_at
        .if     . - \name != \chained_at
        .error  "the chained part doesn't start where its entry does"
        .endif
        mov     [rsp + 48], rsi
        .endif
        .irp    subsystem, 7, 8, 9, 10, 11
        mov     ecx, \subsystem
        call    game_release_subsystem
        .endr
        .if     \immediate_e8 == 1
        .org    \name + 169, 0x90
        mov     rax, 0x70000000E8
        .elseif \immediate_e8 == 2
        .org    \name + 169, 0x90
        .byte   0x48, 0xB8, 0xE8                # mov rax, imm64 whose first byte is E8
        .long   game_release_subsystem - (. + 4)
        .byte   0, 0, 0
        .endif
        # The exit call's place is fixed: pad up to the step just before it.
        .org    \name + \exit_call - 12, 0x90
        lea     rcx, [rip + exit_call_text]
        call    game_timeline_event
        .globl  \name\()_exit_call
\name\()_exit_call:
        call    game_slow_shutdown
        .if     \chained_at
        mov     rsi, [rsp + 48]
        .endif
        add     rsp, 40
        ret
        .if     \listed_to == 0
        .seh_endproc
        .else
        function_table_entry \name, \name + \listed_to, shutdown_unwind
        .endif
        .globl  \name\()_end
\name\()_end:
        .endm

# bool <name>(void* event): a quit handler of exactly `length` bytes, and the
# function `neighbour` right behind it, which the game runs after every quit.
        .macro  quit_handler_of_length name, length, neighbour
        .globl  \name
        .p2align 4
        .seh_proc \name
\name:
        sub     rsp, 40
        .seh_stackalloc 40
        .seh_endprologue
        lea     rcx, [rip + quit_handler_text]
        call    game_timeline_event
        call    game_set_exit_flag
        .org    \name + \length - 7, 0x90
        mov     al, 1
        add     rsp, 40
        ret
        .seh_endproc

        .globl  \neighbour
        .seh_proc \neighbour
\neighbour:
        sub     rsp, 40
        .seh_stackalloc 40
        .seh_endprologue
        lea     rcx, [rip + after_quit_text]
        call    game_timeline_event
        add     rsp, 40
        ret
        .seh_endproc
        .globl  \neighbour\()_end
\neighbour\()_end:
        .endm

# A quit handler as Microsoft's compiler may leave one, in three parts: its
# prologue, which keeps the event in rbx (8 bytes); the game's own quit (17
# bytes); and its end (16 bytes). What a variant shows lies between them, inside
# the 41 bytes a plug-in replaces; without it the handler is 41 bytes long.
        .macro  variant_begin name
        .globl  \name
        .p2align 4
        .seh_proc \name
\name:
        push    rbx
        .seh_pushreg rbx
        sub     rsp, 32
        .seh_stackalloc 32
        .seh_endprologue
        mov     rbx, rcx
        .endm

        .macro  variant_quit
        lea     rcx, [rip + quit_handler_text]
        call    game_timeline_event
        call    game_set_exit_flag
        .endm

        .macro  variant_end name
        mov     rcx, rbx
        call    game_note_quit_event
        mov     al, 1
        add     rsp, 32
        pop     rbx
        ret
        .seh_endproc
        .globl  \name\()_end
\name\()_end:
        .endm

# As shipped.
        quit_handler game_quit_handler, 1
        shutdown game_shutdown, 171

# --game-layout unlisted-quit-handler: the function table has no entry for it.
        quit_handler game_quit_handler_unlisted, 0

# --game-layout short-quit-handler: a handler of 34 bytes, and the function the
# linker placed right behind it, which the game runs after every quit. And
# quit-handler-40 and quit-handler-41: the same at the length the fix replaces,
# one byte short of it and exactly it.
        quit_handler_of_length game_quit_handler_short, 34, game_after_quit
        quit_handler_of_length game_quit_handler_40, 40, game_after_quit_40
        quit_handler_of_length game_quit_handler_41, 41, game_after_quit_41

# --game-layout shifted-exit-call: 10 bytes more before the exit call, so +171
# falls inside the `lea` before it.
        shutdown game_shutdown_shifted, 181

# --game-layout exit-call-outside-function: the function table ends the
# shutdown at +159, so the exit call at +171 is no part of it.
        shutdown game_shutdown_unlisted_call, 171, 0, 159

# --game-layout exit-call-across-function-end: the function table ends the
# shutdown at +173, inside the exit call.
        shutdown game_shutdown_ends_in_call, 171, 0, 173

# --game-layout exit-call-one-byte-past-function-end: the function table ends
# the shutdown at +175, on the exit call's last byte. And
# exit-call-at-function-end: at +176, the first byte after the call, so the
# call is the function's last instruction that the table lists.
        shutdown game_shutdown_ends_on_call_last_byte, 171, 0, 175
        shutdown game_shutdown_ends_after_call, 171, 0, 176

# --game-layout exit-call-to-code-end: as shipped, but the game sets the exit
# call's target to the first byte after its code section when it starts.
        shutdown game_shutdown_to_code_end, 171

# --game-layout e8-in-immediate: +171 holds E8, but inside a constant, and its
# next four bytes lead outside the game's code; the exit call comes later.
        shutdown game_shutdown_e8_in_immediate, 191, 1

# --game-layout e8-in-immediate-into-code: the same, but the four bytes after
# the E8 lead to the start of a game function.
        shutdown game_shutdown_e8_into_code, 191, 2

# --game-layout chained-entries: the shipped code, with its function table
# split as a compiler may split it (a shrink-wrapped prologue, cold code moved
# away): a primary entry for each function's start, shorter than what the fix
# relies on, and a chained entry for the rest that leads back to it. Each
# chained part does one thing more to the stack, which its own unwind codes say.
        quit_handler game_quit_handler_chained, 0, 1
        function_table_entry game_quit_handler_chained, game_quit_handler_chained_rest, quit_handler_unwind
        function_table_entry game_quit_handler_chained_rest, game_quit_handler_chained_end, quit_handler_chained_unwind
        shutdown game_shutdown_chained, 171, 0, 100, 100
        function_table_entry game_shutdown_chained + 100, game_shutdown_chained_end, shutdown_chained_unwind

# Padding between two functions, as the linker leaves it: int3 bytes that no
# function-table entry covers. Another mod may put code here (--foreign-hook).
        .p2align 4
        .globl  game_code_cave
game_code_cave:
        .fill   64, 1, 0xCC
        .globl  game_code_cave_end
game_code_cave_end:

# --game-layout handler-<what>: quit handlers whose first 41 bytes hold code
# that Microsoft's compiler writes, each of them ordinary game code.

# handler-import-call: a call through the game's import table into a system DLL.
        variant_begin game_quit_handler_import_call
        call    qword ptr [rip + __imp_GetCurrentThreadId]
        variant_quit
        variant_end game_quit_handler_import_call

# handler-virtual-call: a call through the vtable of an object that a game
# variable points to.
        variant_begin game_quit_handler_virtual_call
        mov     rcx, [rip + game_quit_listener_ptr]
        mov     rax, [rcx]
        call    qword ptr [rax + 0x18]
        variant_quit
        variant_end game_quit_handler_virtual_call

# handler-early-return: an epilogue and return for a quit without an event (the
# one the game runs), then the rest of the function.
        variant_begin game_quit_handler_early_return
        variant_quit
        mov     al, 1
        test    rbx, rbx
        jnz     1f
        add     rsp, 32
        pop     rbx
        ret
1:
        variant_end game_quit_handler_early_return

# handler-tail-jump: for a quit with an event, a tail jump to the start of
# another game function that handles it.
        variant_begin game_quit_handler_tail_jump
        test    rbx, rbx
        jz      1f
        mov     rcx, rbx
        add     rsp, 32
        pop     rbx
        jmp     game_forward_quit_event
1:
        variant_quit
        variant_end game_quit_handler_tail_jump

# handler-guard-dispatch: a call checked by control-flow guard: the target in
# rax, the call through the guard's dispatch slot in .rdata.
        variant_begin game_quit_handler_guard_dispatch
        mov     rax, [rip + game_quit_callback]
        mov     rcx, rbx
        call    qword ptr [rip + game_guard_dispatch_icall_fptr]
        variant_quit
        variant_end game_quit_handler_guard_dispatch

# handler-data-pointer-call: a call through a function pointer in .data.
        variant_begin game_quit_handler_data_pointer_call
        mov     rcx, rbx
        call    qword ptr [rip + game_quit_callback]
        variant_quit
        variant_end game_quit_handler_data_pointer_call

# handler-avx512: an AVX-512 (EVEX) load, which the game runs only where the
# processor has it.
        variant_begin game_quit_handler_avx512
        cmp     byte ptr [rip + game_cpu_has_avx512], 0
        je      1f
        vmovdqu64 zmm0, zmmword ptr [rbx]
        vzeroupper
1:
        variant_quit
        variant_end game_quit_handler_avx512

# handler-cookie: the home-space spills and the stack cookie of a function
# with a buffer on its stack.
        .globl  game_quit_handler_cookie
        .p2align 4
        .seh_proc game_quit_handler_cookie
game_quit_handler_cookie:
        mov     [rsp + 8], rbx
        mov     [rsp + 16], rsi
        push    rdi
        .seh_pushreg rdi
        sub     rsp, 48
        .seh_stackalloc 48
        .seh_savereg rbx, 64
        .seh_savereg rsi, 72
        .seh_endprologue
        mov     rax, [rip + game_security_cookie]
        xor     rax, rsp
        mov     [rsp + 40], rax
        mov     rbx, rcx
        lea     rsi, [rip + quit_handler_text]
        mov     rcx, rsi
        call    game_timeline_event
        call    game_set_exit_flag
        mov     rcx, rbx
        call    game_note_quit_event
        mov     rcx, [rsp + 40]
        xor     rcx, rsp
        call    game_check_security_cookie
        mov     rbx, [rsp + 64]
        mov     rsi, [rsp + 72]
        mov     al, 1
        add     rsp, 48
        pop     rdi
        ret
        .seh_endproc
        .globl  game_quit_handler_cookie_end
game_quit_handler_cookie_end:

# The cookie check: a cookie that differs ends the process at once.
        .p2align 4
        .seh_proc game_check_security_cookie
game_check_security_cookie:
        .seh_endprologue
        cmp     rcx, [rip + game_security_cookie]
        jne     1f
        ret
1:      mov     ecx, 2                          # FAST_FAIL_STACK_COOKIE_CHECK_FAILURE
        int     0x29
        .seh_endproc

# Control-flow guard's dispatch where no check is made: on to the target in rax.
        .p2align 4
        .seh_proc game_guard_dispatch_icall
game_guard_dispatch_icall:
        .seh_endprologue
        jmp     rax
        .seh_endproc

# How the shutdown's prologue is unwound, for the entries written by hand.
        .section .xdata,"dr"
        .p2align 2
shutdown_unwind:
        .byte   1, 4, 1, 0      # version 1, no flags; a 4-byte prologue; one code; no frame register
        .byte   4, 0x42         # at +4: UWOP_ALLOC_SMALL of (4 + 1) * 8 = 40 bytes (sub rsp, 40)
        .byte   0, 0            # the codes padded to an even count

# How the quit handler's prologue is unwound (push rbx; sub rsp, 32), codes last first.
        .p2align 2
quit_handler_unwind:
        .byte   1, 5, 2, 0      # version 1, no flags; a 5-byte prologue; two codes; no frame register
        .byte   5, 0x32         # at +5: UWOP_ALLOC_SMALL of (3 + 1) * 8 = 32 bytes
        .byte   1, 0x30         # at +1: UWOP_PUSH_NONVOL rbx (register 3)

# Chained unwind information: flag 4 (UNW_FLAG_CHAININFO), the codes of the
# chained part's own prologue, padded to an even count, then the entry of the
# function's primary part.
        .p2align 2
quit_handler_chained_unwind:
        .byte   0x21, 4, 1, 0   # a 4-byte prologue (sub rsp, 16); one code
        .byte   4, 0x12         # at +4: UWOP_ALLOC_SMALL of (1 + 1) * 8 = 16 bytes
        .byte   0, 0            # the codes padded to an even count
        .rva    game_quit_handler_chained, game_quit_handler_chained_rest, quit_handler_unwind
        .p2align 2
shutdown_chained_unwind:
        .byte   0x21, 5, 2, 0   # a 5-byte prologue (mov [rsp + 48], rsi); two code slots
        .byte   5, 0x64         # at +5: UWOP_SAVE_NONVOL rsi (register 6),
        .short  6               # at rsp + 6 * 8
        .rva    game_shutdown_chained, game_shutdown_chained + 100, shutdown_unwind

        .section .rdata,"dr"
        .p2align 3
# The vtable of the game's quit listener; the quit handler's virtual call takes
# its fourth entry.
quit_listener_vtable:
        .quad   game_note_quit_event, game_note_quit_event, game_note_quit_event, game_note_quit_event
# Control-flow guard's dispatch slot.
game_guard_dispatch_icall_fptr:
        .quad   game_guard_dispatch_icall

quit_handler_text:
        .asciz  "quit handler: the game's own quit begins"
after_quit_text:
        .asciz  "after quit: the game's next function runs"
shutdown_text:
        .asciz  "shutdown: begins"
save_text:
        .asciz  "shutdown: settings saved"
audio_text:
        .asciz  "shutdown: audio stopped"
exit_call_text:
        .asciz  "shutdown: the exit call"

        .data
        .p2align 3
# The game's quit listener, an object whose first field points to its vtable.
game_quit_listener:
        .quad   quit_listener_vtable
game_quit_listener_ptr:
        .quad   game_quit_listener
# A function pointer the game calls at every quit.
game_quit_callback:
        .quad   game_note_quit_event
# How often the player quit, for the game's statistics.
game_quit_count:
        .quad   0
# The stack cookie, as Microsoft's run time sets it before it randomises it.
game_security_cookie:
        .quad   0x00002B992DDFA232
# Whether the processor runs AVX-512: never set, so its code never runs.
game_cpu_has_avx512:
        .byte   0

# Two sections that hold no variable of the game, for an address library entry
# to lead a variable into: one both writable and executable, and a writable one
# of four bytes, shorter than a pointer.
        .section .wxdata,"dwx"
        .p2align 3
writable_code_section:
        .quad   0
        .section .tiny,"dw"
        .p2align 2
tiny_data_section:
        .long   0
