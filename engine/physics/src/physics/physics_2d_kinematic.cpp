// Contacts of kinematic bodies with static and other kinematic bodies.
//
// Box2D 2.4.1 makes a contact only when one of the two bodies is dynamic, so
// a kinematic object (a moving platform, a character controller that pushes
// itself out of walls) never hears of the walls and tiles it overlaps. After
// each step this pass finds those pairs itself and reports them as the
// contact listener reports solved contacts: the collision, then each point,
// with impulse 0 (nothing is solved, nothing is pushed) and the masses of
// kinematic and static bodies, 0. No Box2D contact is made.
//
// Pairs are found as Box2D finds its own: the broad-phase proxies whose fat
// boxes overlap a kinematic fixture child's box, one contact per pair of
// children, the same body, joint and contact-filter rules, the manifold from
// Box2D's own collide routine for the two shape types with fixture A chosen
// as its contact registry chooses it. A sleeping kinematic body is looked at
// like an awake one. Sensor fixtures take no part: triggers are dynamic
// bodies and meet everything through Box2D's own contacts.
//
// As Box2D keeps its contacts, the pass keeps each child's candidates from
// step to step and asks the tree again only for a child whose proxy's fat
// box changed: the candidates are the proxies whose fat boxes overlap the
// child's fat box and that pass every rule but the joint rule, so each step
// costs a box test per candidate, and the collide routine only for those
// whose fat box overlaps the child's own box. What changes the children,
// the rules or the static proxies (a fixture or body made, destroyed,
// filtered again, a sensor flag, a type, enabling, a static body moved)
// drops every list (NoteBodyChange2D); a kinematic proxy that moved finds
// its pairs itself, also those the other child of the pair reports, and a
// pair whose fat boxes parted is dropped, as Box2D drops such a contact.
//
// A step reports its pairs in a fixed order: kinematic bodies as the world
// lists them, their fixtures and children in order, the other children by
// proxy id, which stays with a proxy while it lives. Of two kinematic
// children the one with the lower proxy id reports the pair.
#include "physics_2d_private.h"

#include <algorithm>
#include <string.h>

namespace qePhysics
{
    static const uint32_t MIN_SCRATCH = 16;

    // Box2D's registry orders a pair's fixtures by shape: an edge or chain
    // child before a polygon or a circle, a polygon before a circle. Two
    // edge-like shapes never make a contact.
    static int32 RegistryRank(b2Shape::Type type)
    {
        switch (type)
        {
        case b2Shape::e_circle:  return 0;
        case b2Shape::e_polygon: return 1;
        default:                 return 2;   // edge, chain
        }
    }

    // The manifold of fixture A's child against fixture B, A and B in
    // registry order.
    static void Collide(b2Manifold* manifold, const b2Fixture* a, int32 child_a, const b2Fixture* b)
    {
        const b2Shape* shape_a = a->GetShape();
        const b2Shape* shape_b = b->GetShape();
        const b2Transform& xf_a = a->GetBody()->GetTransform();
        const b2Transform& xf_b = b->GetBody()->GetTransform();
        bool circle_b = shape_b->GetType() == b2Shape::e_circle;
        b2EdgeShape chain_edge;
        const b2EdgeShape* edge = 0;
        switch (shape_a->GetType())
        {
        case b2Shape::e_circle:
            b2CollideCircles(manifold, (const b2CircleShape*)shape_a, xf_a, (const b2CircleShape*)shape_b, xf_b);
            return;
        case b2Shape::e_polygon:
            if (circle_b)
                b2CollidePolygonAndCircle(manifold, (const b2PolygonShape*)shape_a, xf_a, (const b2CircleShape*)shape_b, xf_b);
            else
                b2CollidePolygons(manifold, (const b2PolygonShape*)shape_a, xf_a, (const b2PolygonShape*)shape_b, xf_b);
            return;
        case b2Shape::e_chain:
            ((const b2ChainShape*)shape_a)->GetChildEdge(&chain_edge, child_a);
            edge = &chain_edge;
            break;
        default:
            edge = (const b2EdgeShape*)shape_a;
            break;
        }
        if (circle_b)
            b2CollideEdgeAndCircle(manifold, edge, xf_a, (const b2CircleShape*)shape_b, xf_b);
        else
            b2CollideEdgeAndPolygon(manifold, edge, xf_a, (const b2PolygonShape*)shape_b, xf_b);
    }

    // A joint that does not collide its bodies keeps them apart.
    static bool JointsLetCollide(const b2Body* body, const b2Body* other)
    {
        for (const b2JointEdge* edge = body->GetJointList(); edge; edge = edge->next)
        {
            if (edge->other == other && !edge->joint->GetCollideConnected())
                return false;
        }
        return true;
    }

    static const uint32_t NO_CHILD = 0xFFFFFFFFu;

    template <typename T>
    static void PushGrown(qeArray<T>& array, const T& value)
    {
        if (array.Full())
            array.GrowFor(1, MIN_SCRATCH, 0xFFFFFFFF);
        array.Push(value);
    }

    static bool SameBox(const b2AABB& a, const b2AABB& b)
    {
        return a.lowerBound.x == b.lowerBound.x && a.lowerBound.y == b.lowerBound.y && a.upperBound.x == b.upperBound.x &&
               a.upperBound.y == b.upperBound.y;
    }

    // The pair's order in Box2D's registry: whether the reporting child's
    // fixture is A.
    static bool ReporterFirst(int32 reporter_rank, int32 reporter_proxy, int32 other_rank, int32 other_proxy)
    {
        return reporter_rank != other_rank ? reporter_rank > other_rank : reporter_proxy < other_proxy;
    }

    // Finds the proxy of one fixture child among those its own box overlaps.
    struct OwnProxyFinder
    {
        const b2BroadPhase* m_BroadPhase;
        const b2Fixture*    m_Fixture;
        int32               m_Child;
        int32               m_Proxy;

        bool QueryCallback(int32 proxy_id)
        {
            const b2FixtureProxy* proxy = (const b2FixtureProxy*)m_BroadPhase->GetUserData(proxy_id);
            if (proxy->fixture != m_Fixture || proxy->childIndex != m_Child)
                return true;
            m_Proxy = proxy_id;
            return false;
        }
    };

    // Lists every non-sensor child of the enabled kinematic bodies, each to
    // find its candidates.
    static void ListChildren(World2D* world)
    {
        KinematicPairs2D& pairs = world->m_KinematicPairs;
        const b2BroadPhase& broad_phase = world->m_World.GetContactManager().m_broadPhase;
        pairs.m_Children.SetSize(0);
        pairs.m_Candidates.SetSize(0);
        int32 top = -1;
        for (b2Body* body = world->m_World.GetBodyList(); body; body = body->GetNext())
        {
            if (body->GetType() != b2_kinematicBody || !body->IsEnabled())
                continue;
            for (b2Fixture* fixture = body->GetFixtureList(); fixture; fixture = fixture->GetNext())
            {
                for (int32 child = 0; !fixture->IsSensor() && child < fixture->GetShape()->GetChildCount(); ++child)
                {
                    OwnProxyFinder finder = {&broad_phase, fixture, child, -1};
                    broad_phase.Query(&finder, fixture->GetAABB(child));
                    KinematicChild2D record = {fixture, child, finder.m_Proxy, b2AABB(), 0, 0, finder.m_Proxy >= 0};
                    PushGrown(pairs.m_Children, record);
                    top = b2Max(top, finder.m_Proxy);
                }
            }
        }
        pairs.m_ChildOfProxy.SetSize(0);
        pairs.m_ChildOfProxy.EnsureSize((uint32_t)(top + 1));
        if (top >= 0)
            memset(pairs.m_ChildOfProxy.Begin(), 0xFF, sizeof(uint32_t) * pairs.m_ChildOfProxy.Size());
        for (uint32_t i = 0; i < pairs.m_Children.Size(); ++i)
        {
            if (pairs.m_Children[i].m_Proxy >= 0)
                pairs.m_ChildOfProxy[(uint32_t)pairs.m_Children[i].m_Proxy] = i;
        }
        pairs.m_Filter = world->m_World.GetContactManager().m_contactFilter;
        pairs.m_Valid = true;
    }

    static bool ProxyBelow(const KinematicCandidate2D& candidate, int32 proxy_id)
    {
        return candidate.m_Proxy < proxy_id;
    }

    static bool ByProxy(const KinematicCandidate2D& a, const KinematicCandidate2D& b)
    {
        return a.m_Proxy < b.m_Proxy;
    }

    // Sorts one moved child's query results into its candidates and the
    // inserts for the kinematic children that report pairs with it. A proxy
    // it had as a candidate before stays one (nothing it was found with has
    // changed); of the others, the checks that cost one look each come first.
    struct CandidateFinder
    {
        KinematicPairs2D*           m_Pairs;
        const b2BroadPhase*         m_BroadPhase;
        b2ContactFilter*            m_Filter;
        b2Fixture*                  m_Fixture;
        const b2Body*               m_Body;
        int32                       m_Child;
        int32                       m_Proxy;
        int32                       m_Rank;
        const KinematicCandidate2D* m_Old;      // its candidates before it moved, by proxy id
        const KinematicCandidate2D* m_OldEnd;

        bool QueryCallback(int32 proxy_id)
        {
            if (proxy_id == m_Proxy)
                return true;
            const KinematicCandidate2D* old = std::lower_bound(m_Old, m_OldEnd, proxy_id, ProxyBelow);
            if (old != m_OldEnd && old->m_Proxy == proxy_id)
            {
                PushGrown(m_Pairs->m_Found, *old);
                return true;
            }
            const b2FixtureProxy* proxy = (const b2FixtureProxy*)m_BroadPhase->GetUserData(proxy_id);
            b2Fixture* other = proxy->fixture;
            const b2Body* other_body = other->GetBody();
            b2BodyType other_type = other_body->GetType();
            if (other_body == m_Body || other_type == b2_dynamicBody || other->IsSensor())
                return true;
            int32 other_rank = RegistryRank(other->GetType());
            if (m_Rank == 2 && other_rank == 2)
                return true;   // two edge-like shapes never pair
            // Of two kinematic children, the one with the lower proxy reports the pair.
            bool other_reports = other_type == b2_kinematicBody && proxy_id < m_Proxy;
            b2Fixture* reporter = other_reports ? other : m_Fixture;
            b2Fixture* partner = other_reports ? m_Fixture : other;
            if (m_Filter && !m_Filter->ShouldCollide(reporter, partner))
                return true;
            if (!other_reports)
            {
                KinematicCandidate2D candidate = {m_BroadPhase->GetFatAABB(proxy_id), other, proxy->childIndex, proxy_id,
                                                  other_type == b2_kinematicBody, ReporterFirst(m_Rank, m_Proxy, other_rank, proxy_id)};
                PushGrown(m_Pairs->m_Found, candidate);
                return true;
            }
            uint32_t reporter_index =
                (uint32_t)proxy_id < m_Pairs->m_ChildOfProxy.Size() ? m_Pairs->m_ChildOfProxy[(uint32_t)proxy_id] : NO_CHILD;
            if (reporter_index == NO_CHILD)
                return true;
            KinematicInsert2D insert = {reporter_index,
                                        {m_BroadPhase->GetFatAABB(m_Proxy), m_Fixture, m_Child, m_Proxy, true,
                                         ReporterFirst(other_rank, proxy_id, m_Rank, m_Proxy)}};
            PushGrown(m_Pairs->m_Inserts, insert);
            return true;
        }
    };

    static bool ByChildAndProxy(const KinematicInsert2D& a, const KinematicInsert2D& b)
    {
        return a.m_Child != b.m_Child ? a.m_Child < b.m_Child : a.m_Candidate.m_Proxy < b.m_Candidate.m_Proxy;
    }

    // Finds the candidates of the moved children again and merges the
    // inserts into the lists that take them; the other lists stay.
    static void FindCandidates(World2D* world)
    {
        KinematicPairs2D& pairs = world->m_KinematicPairs;
        const b2ContactManager& manager = world->m_World.GetContactManager();
        const b2BroadPhase& broad_phase = manager.m_broadPhase;
        pairs.m_Found.SetSize(0);
        pairs.m_Inserts.SetSize(0);
        for (KinematicChild2D& child : pairs.m_Children)
        {
            if (!child.m_Moved)
                continue;
            child.m_FatBox = broad_phase.GetFatAABB(child.m_Proxy);
            const KinematicCandidate2D* old = pairs.m_Candidates.Begin() + child.m_First;
            child.m_First = pairs.m_Found.Size();
            CandidateFinder finder = {&pairs, &broad_phase, manager.m_contactFilter, child.m_Fixture, child.m_Fixture->GetBody(),
                                      child.m_Child, child.m_Proxy, RegistryRank(child.m_Fixture->GetType()), old,
                                      old + child.m_Count};
            broad_phase.Query(&finder, child.m_FatBox);
            child.m_Count = pairs.m_Found.Size() - child.m_First;
            std::sort(pairs.m_Found.Begin() + child.m_First, pairs.m_Found.End(), ByProxy);
        }
        std::sort(pairs.m_Inserts.Begin(), pairs.m_Inserts.End(), ByChildAndProxy);
        pairs.m_Merged.SetSize(0);
        const KinematicInsert2D* insert = pairs.m_Inserts.Begin();
        const KinematicInsert2D* inserts_end = pairs.m_Inserts.End();
        for (uint32_t i = 0; i < pairs.m_Children.Size(); ++i)
        {
            KinematicChild2D& child = pairs.m_Children[i];
            const KinematicCandidate2D* kept = (child.m_Moved ? pairs.m_Found.Begin() : pairs.m_Candidates.Begin()) + child.m_First;
            const KinematicCandidate2D* kept_end = kept + child.m_Count;
            child.m_First = pairs.m_Merged.Size();
            for (; insert != inserts_end && insert->m_Child == i; ++insert)
            {
                for (; kept != kept_end && kept->m_Proxy < insert->m_Candidate.m_Proxy; ++kept)
                    PushGrown(pairs.m_Merged, *kept);
                if (kept != kept_end && kept->m_Proxy == insert->m_Candidate.m_Proxy)
                    continue;   // both children found it
                PushGrown(pairs.m_Merged, insert->m_Candidate);
            }
            uint32_t rest = (uint32_t)(kept_end - kept);
            pairs.m_Merged.GrowFor(rest, MIN_SCRATCH, 0xFFFFFFFF);
            pairs.m_Merged.PushArray(kept, rest);
            child.m_Count = pairs.m_Merged.Size() - child.m_First;
            child.m_Moved = false;
        }
        pairs.m_Candidates.Swap(pairs.m_Merged);
    }

    void AddTouchingPair2D(qeArray<ContactReport2D>* reports, const b2Fixture* a, int32 child_a, const b2Fixture* b)
    {
        b2Manifold manifold;
        Collide(&manifold, a, child_a, b);
        if (manifold.pointCount <= 0)
            return;
        b2WorldManifold world_manifold;
        world_manifold.Initialize(&manifold, a->GetBody()->GetTransform(), a->GetShape()->m_radius,
                                  b->GetBody()->GetTransform(), b->GetShape()->m_radius);
        reports->GrowFor(1, MIN_SCRATCH, 0xFFFFFFFF);
        reports->SetSize(reports->Size() + 1);
        FillContactReport2D(&reports->Back(), a, b, &world_manifold, manifold.pointCount);
    }

    // Keeps the pair of a kinematic child and a candidate when the two touch.
    static void AddPair(World2D* world, const KinematicChild2D& own, const KinematicCandidate2D& other)
    {
        const b2Body* body = own.m_Fixture->GetBody();
        if (body->GetJointList() && !JointsLetCollide(body, other.m_Fixture->GetBody()))
            return;
        if (other.m_OwnFirst)
            AddTouchingPair2D(&world->m_KinematicContacts, own.m_Fixture, own.m_Child, other.m_Fixture);
        else
            AddTouchingPair2D(&world->m_KinematicContacts, other.m_Fixture, other.m_Child, own.m_Fixture);
    }

    void NoteBodyChange2D(const b2Body* body, BodyChange2D change)
    {
        const CollisionObject2D* object = ObjectOfBody(body);
        if (!object)
            return;
        // Dynamic proxies are never candidates, and kinematic ones that move
        // are found by their fat boxes; a body that changed type may have
        // been static or kinematic before.
        b2BodyType type = body->GetType();
        if (change != BODY_CHANGE_2D_TYPE && (type == b2_dynamicBody || (change == BODY_CHANGE_2D_MOVED && type != b2_staticBody)))
            return;
        object->m_World->m_KinematicPairs.m_Valid = false;
    }

    void ReportKinematicContacts2D(World2D* world, const StepCallbacks& step)
    {
        // Nothing is solved, so the largest impulse is 0: any limit above it
        // drops every pair.
        const Context2D* context = world->m_Context;
        if ((!step.m_CollisionCallback && !step.m_ContactPointCallback) || context->m_ContactImpulseLimit > 0.0f)
            return;
        KinematicPairs2D& pairs = world->m_KinematicPairs;
        const b2ContactManager& manager = world->m_World.GetContactManager();
        const b2BroadPhase& broad_phase = manager.m_broadPhase;
        bool moved = !pairs.m_Valid || pairs.m_Filter != manager.m_contactFilter;
        if (moved)
            ListChildren(world);
        else
        {
            for (KinematicChild2D& child : pairs.m_Children)
            {
                child.m_Moved = child.m_Proxy >= 0 && !SameBox(broad_phase.GetFatAABB(child.m_Proxy), child.m_FatBox);
                moved = moved || child.m_Moved;
            }
        }
        if (moved)
            FindCandidates(world);

        qeArray<ContactReport2D>& contacts = world->m_KinematicContacts;
        contacts.SetSize(0);
        for (KinematicChild2D& child : pairs.m_Children)
        {
            if (child.m_Count == 0)
                continue;
            const b2AABB& box = child.m_Fixture->GetAABB(child.m_Child);
            KinematicCandidate2D* candidates = pairs.m_Candidates.Begin() + child.m_First;
            uint32_t kept = 0;
            for (uint32_t i = 0; i < child.m_Count; ++i)
            {
                const KinematicCandidate2D& candidate = candidates[i];
                const b2AABB& other_box = candidate.m_Kinematic ? broad_phase.GetFatAABB(candidate.m_Proxy) : candidate.m_FatBox;
                if (candidate.m_Kinematic && !b2TestOverlap(other_box, child.m_FatBox))
                    continue;   // the fat boxes parted
                if (kept != i)
                    candidates[kept] = candidate;
                ++kept;
                if (b2TestOverlap(other_box, box))
                    AddPair(world, child, candidate);
            }
            child.m_Count = kept;
        }
        // Every value was read above: the callbacks may change the world.
        for (const ContactReport2D& contact : contacts)
            ReportContact2D(context, step, contact);
    }
}
