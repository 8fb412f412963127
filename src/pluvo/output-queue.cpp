// The two output queues towards the guest: a fast queue for low-delay flows and a batch queue
// served in rotation, each holding one entry per flow with the flow's further packets in a ring.
#include "pluvo/stack.h"

// Appends b at the end of the flow ring that begins with entry.
static void ring_append(PluvoBuf *entry, PluvoBuf *b)
{
    PluvoBuf *last = entry->prev_pkt;
    b->next_pkt = entry;
    b->prev_pkt = last;
    last->next_pkt = b;
    entry->prev_pkt = b;
}

void pluvo_queue_output(PluvoSocket *flow, PluvoBuf *b)
{
    PluvoInstance *p = b->instance;
    if (b->flags & BUF_ON_USED_LIST) {
        pluvo_list_remove(&b->link);
        b->flags &= ~BUF_ON_USED_LIST;
    }
    b->link.next = b->link.prev = nullptr;
    b->owner = flow;
    b->next_pkt = b->prev_pkt = b;

    bool placed = false;
    for (PluvoLink *l = p->out_batch_queue.prev; l != &p->out_batch_queue; l = l->prev) {
        PluvoBuf *e = pluvo_buf_of(l);
        if (e->owner == flow) {
            ring_append(e, b);
            placed = true;
            break;
        }
    }
    if (!placed) {
        if (flow && (flow->tos & 0x10)) {
            PluvoLink *last = p->out_fast_queue.prev;
            if (last != &p->out_fast_queue && pluvo_buf_of(last)->owner == flow)
                ring_append(pluvo_buf_of(last), b);
            else
                pluvo_list_insert_after(last, &b->link);
        } else {
            pluvo_list_insert_after(p->out_batch_queue.prev, &b->link);
        }
    }

    p->out_queued++;
    if (flow) {
        flow->queued++;
        flow->burst++;
        // A flow that keeps queueing while its packets leave is a bulk flow: its ring moves to the
        // batch head so that it rotates with the others instead of holding a fast slot.
        if (flow->burst >= 6 && flow->burst - flow->queued >= 3) {
            // The member of the flow's ring that is linked into a queue is its entry.
            PluvoBuf *entry = b;
            for (PluvoBuf *m = b->next_pkt; m != b; m = m->next_pkt)
                if (m->link.next) {
                    entry = m;
                    break;
                }
            if (p->out_next == &entry->link)
                p->out_next = entry->link.next;
            pluvo_list_remove(&entry->link);
            pluvo_list_insert_after(&p->out_batch_queue, &b->next_pkt->link);
        }
    }
    pluvo_queue_start(p);
}

void pluvo_queue_start(PluvoInstance *p)
{
    while (p->out_queued > 0 && pluvo_owner_hooks->can_output(p->opaque)) {
        PluvoBuf *e;
        if (!pluvo_list_empty(&p->out_fast_queue)) {
            e = pluvo_buf_of(p->out_fast_queue.next);
        } else {
            PluvoLink *l = p->out_next == &p->out_batch_queue ? p->out_batch_queue.next : p->out_next;
            if (l == &p->out_batch_queue)
                break;   // counted packets but nothing linked: cannot happen, never loop on it
            e = pluvo_buf_of(l);
            p->out_next = l->next;
        }
        PluvoLink *pred = e->link.prev;
        pluvo_list_remove(&e->link);
        p->out_queued--;
        if (e->next_pkt && e->next_pkt != e) {
            PluvoBuf *n = e->next_pkt;
            n->prev_pkt = e->prev_pkt;
            e->prev_pkt->next_pkt = n;
            pluvo_list_insert_after(pred, &n->link);
        }
        e->next_pkt = e->prev_pkt = nullptr;
        if (PluvoSocket *so = e->owner) {
            if (--so->queued == 0)
                so->burst = 0;
        }
        pluvo_link_output(p, e);
        e->owner = nullptr;
        pluvo_buf_free(e);
    }
}
