# The game functions whose machine code plug-ins patch, written out so their
# layout is the game's: a quit handler longer than the 41 bytes a plug-in
# replaces, and a shutdown function whose exit call lies 171 bytes past its start.
# Beside them, the same functions as a game update might leave them, for
# --game-layout. Every function has its entry in the function table (.pdata),
# as a compiler gives it, except the one layout that shows a missing entry.
# Windows x64 calling convention: arguments in rcx, rdx; 32 bytes of shadow space.

        .intel_syntax noprefix
        .text

# bool <name>(void* event): the player's quit, 52 bytes. Starts the normal quit
# by setting the exit flag of the main object at once, then reports success.
# `listed` says whether the function table holds it.
        .macro  quit_handler name, listed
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
        call    game_timeline_event
        mov     rax, [rip + game_main_object_ptr]
        test    rax, rax
        jz      1f
        mov     byte ptr [rax + 40], 1
1:      mov     rcx, rbx
        call    game_note_quit_event
        mov     al, 1
        add     rsp, 32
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
# `immediate_e8`, a constant whose first byte is E8 sits at +171. With
# `listed_to`, the function table's entry (written by hand) ends that many
# bytes in, before the exit call or inside it, as if the rest were another
# function's.
        .macro  shutdown name, exit_call, immediate_e8=0, listed_to=0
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
        .irp    subsystem, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11
        mov     ecx, \subsystem
        call    game_release_subsystem
        .endr
        .if     \immediate_e8
        .org    \name + 169, 0x90
        mov     rax, 0x70000000E8
        .endif
        # The exit call's place is fixed: pad up to the step just before it.
        .org    \name + \exit_call - 12, 0x90
        lea     rcx, [rip + exit_call_text]
        call    game_timeline_event
        .globl  \name\()_exit_call
\name\()_exit_call:
        call    game_slow_shutdown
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

# As shipped.
        quit_handler game_quit_handler, 1
        shutdown game_shutdown, 171

# --game-layout unlisted-quit-handler: the function table has no entry for it.
        quit_handler game_quit_handler_unlisted, 0

# --game-layout short-quit-handler: a handler of 34 bytes, and the function the
# linker placed right behind it, which the game runs after every quit.
        .globl  game_quit_handler_short
        .p2align 4
        .seh_proc game_quit_handler_short
game_quit_handler_short:
        sub     rsp, 40
        .seh_stackalloc 40
        .seh_endprologue
        lea     rcx, [rip + quit_handler_text]
        call    game_timeline_event
        call    game_set_exit_flag
        .org    game_quit_handler_short + 34 - 7, 0x90
        mov     al, 1
        add     rsp, 40
        ret
        .seh_endproc

        .globl  game_after_quit
        .seh_proc game_after_quit
game_after_quit:
        sub     rsp, 40
        .seh_stackalloc 40
        .seh_endprologue
        lea     rcx, [rip + after_quit_text]
        call    game_timeline_event
        add     rsp, 40
        ret
        .seh_endproc
        .globl  game_after_quit_end
game_after_quit_end:

# --game-layout shifted-exit-call: 10 bytes more before the exit call, so +171
# falls inside the `lea` before it.
        shutdown game_shutdown_shifted, 181

# --game-layout exit-call-outside-function: the function table ends the
# shutdown at +159, so the exit call at +171 is no part of it.
        shutdown game_shutdown_unlisted_call, 171, 0, 159

# --game-layout exit-call-across-function-end: the function table ends the
# shutdown at +173, inside the exit call.
        shutdown game_shutdown_ends_in_call, 171, 0, 173

# --game-layout exit-call-to-code-end: as shipped, but the game sets the exit
# call's target to the first byte after its code section when it starts.
        shutdown game_shutdown_to_code_end, 171

# --game-layout e8-in-immediate: +171 holds E8, but as the first byte of a
# constant; the exit call comes later.
        shutdown game_shutdown_e8_in_immediate, 191, 1

# --game-layout chained-entries: the shipped code, with its function table
# split as a compiler may split it (a shrink-wrapped prologue, cold code moved
# away): a primary entry for each function's start, shorter than what the fix
# relies on, and a chained entry for the rest that leads back to it.
        quit_handler game_quit_handler_chained, 0
        function_table_entry game_quit_handler_chained, game_quit_handler_chained + 20, quit_handler_unwind
        function_table_entry game_quit_handler_chained + 20, game_quit_handler_chained_end, quit_handler_chained_unwind
        shutdown game_shutdown_chained, 171, 0, 100
        function_table_entry game_shutdown_chained + 100, game_shutdown_chained_end, shutdown_chained_unwind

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

# Chained unwind information: flag 4 (UNW_FLAG_CHAININFO), no codes of its own,
# then the entry of the function's primary part.
        .p2align 2
quit_handler_chained_unwind:
        .byte   0x21, 0, 0, 0
        .rva    game_quit_handler_chained, game_quit_handler_chained + 20, quit_handler_unwind
        .p2align 2
shutdown_chained_unwind:
        .byte   0x21, 0, 0, 0
        .rva    game_shutdown_chained, game_shutdown_chained + 100, shutdown_unwind

        .section .rdata,"dr"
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
