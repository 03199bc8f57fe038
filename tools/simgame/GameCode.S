# The game functions whose machine code plug-ins patch, written out so their
# layout is the game's: a quit handler longer than the 41 bytes a plug-in
# replaces, and a shutdown function whose exit call lies 171 bytes past its start.
# Windows x64 calling convention: arguments in rcx, rdx; 32 bytes of shadow space.

        .intel_syntax noprefix
        .text

# bool game_quit_handler(void* event): the player's quit. Starts the normal quit
# by setting the exit flag of the main object at once, then reports success.
        .globl  game_quit_handler
        .p2align 4
game_quit_handler:
        push    rbx
        sub     rsp, 32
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
        .globl  game_quit_handler_end
game_quit_handler_end:

# void game_shutdown(): the game's own shutdown, which ends in the exit call into
# the long teardown of every subsystem.
        .globl  game_shutdown
        .p2align 4
game_shutdown:
        sub     rsp, 40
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
        # The exit call's place is fixed: pad up to the step just before it.
        .org    game_shutdown + 171 - 12, 0x90
        lea     rcx, [rip + exit_call_text]
        call    game_timeline_event
        .globl  game_exit_call
game_exit_call:
        call    game_slow_shutdown
        add     rsp, 40
        ret

        .section .rdata,"dr"
quit_handler_text:
        .asciz  "quit handler: the game's own quit begins"
shutdown_text:
        .asciz  "shutdown: begins"
save_text:
        .asciz  "shutdown: settings saved"
audio_text:
        .asciz  "shutdown: audio stopped"
exit_call_text:
        .asciz  "shutdown: the exit call"
